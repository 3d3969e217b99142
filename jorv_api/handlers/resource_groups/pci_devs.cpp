// The PCI devices of a cluster (GET /clusters/{cl_id}/pcidevs).
#include "handlers/handler.hpp"
#include "models/resource_groups/pci_devs.hpp"

namespace handlers {

// The cluster's devices; "state" "attached" lists those a group holds, "detached" those none
// holds. An unknown cluster lists [].
Answer GetClusterPCIdevs(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10100155, "Provided Cluster ID is invalid.");
  if (!cl.ok()) return FailQuietly(cl.err);
  const std::string state = r.Query("state");
  if (!state.empty() && state != "attached" && state != "detached") {
    ctx.Log().Error("URL query is not acceptable. Expected 'attached' or 'detached'. We got ", state);
    return FailQuietly(errors::Refuse(400, 10100157, "Invalid Request data provided."));
  }
  base::Result<std::vector<models::PCIDev>> res{models::PciDevCtrl(ctx).GetClusterPCIdevs(cl.value, state), {}};
  return Reply(ctx, res, 200);
}

}  // namespace handlers
