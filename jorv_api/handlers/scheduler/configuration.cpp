// GET /api/configurations: the configuration flags the web interface asks for.
#include "handlers/handler.hpp"

namespace handlers {

namespace {
struct Configurations {
  bool SupportCreateCluster = false;

  template <class V>
  void Fields(V& v) {
    v("SupportCreateCluster", SupportCreateCluster, {.json = "support_create_cluster"});
  }
};
}  // namespace

Answer GetConfigurations(app::Context& ctx, const web::Request&) {
  Configurations c;
  c.SupportCreateCluster = ctx.Conf().SupportCreateCluster;
  return Answer::JSON(200, json::Dump(c));
}

}  // namespace handlers
