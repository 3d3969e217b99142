// The support-session routes of a cluster: the mirror, and the session and opt-out relayed to
// the cluster's controller.
#include "handlers/handler.hpp"
#include "models/appliance/support_sessions.hpp"

namespace handlers {

namespace {
// Runs one support-session operation on the cluster named by cl_id in the path. The handlers below
// differ only in the error code for a bad ID, the success status and the controller method, which
// they hand over as a pointer to member. The ID is checked before the controller is built, so a
// bad one never reaches an operation. Op is a template parameter so that methods with different
// result types can share this path.
template <class Op>
Answer withCluster(app::Context& ctx, const web::Request& r, int64_t code, int status, Op op) {
  auto cl = PathID(ctx, r, "cl_id", code, "Provided Cluster ID is invalid.");
  if (!cl.ok()) return Fail(ctx, cl.err);
  auto c = models::NewSupportSessionCtrl(ctx);
  // Calls the chosen method on the controller just built; its result, error or value, goes
  // straight to Reply.
  return Reply(ctx, (c.*op)(cl.value), status);
}
}  // namespace

Answer GetClusterSupportSession(app::Context& ctx, const web::Request& r) {
  return withCluster(ctx, r, 10123101, 200, &models::supportSessionCtrl::GetClusterSupportSession);
}
Answer CreateClusterSupportSession(app::Context& ctx, const web::Request& r) {
  return withCluster(ctx, r, 10123102, 200, &models::supportSessionCtrl::CreateClusterSupportSession);
}
Answer UpdateClusterSupportSession(app::Context& ctx, const web::Request& r) {
  return withCluster(ctx, r, 10123103, 200, &models::supportSessionCtrl::UpdateClusterSupportSession);
}
// The one operation here that answers 204; removing an opt-out, by contrast, answers 200.
Answer DeleteClusterSupportSession(app::Context& ctx, const web::Request& r) {
  return withCluster(ctx, r, 10123104, 204, &models::supportSessionCtrl::DeleteClusterSupportSession);
}
Answer CreateClusterSupportSessionOptOut(app::Context& ctx, const web::Request& r) {
  return withCluster(ctx, r, 10123105, 200, &models::supportSessionCtrl::CreateClusterSupportSessionOptOut);
}
Answer DeleteClusterSupportSessionOptOut(app::Context& ctx, const web::Request& r) {
  return withCluster(ctx, r, 10123106, 200, &models::supportSessionCtrl::DeleteClusterSupportSessionOptOut);
}

}  // namespace handlers
