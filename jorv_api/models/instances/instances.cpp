/*
 * Glue between stored instance rows and the rest of the server: it writes instance alerts, turns a
 * role's missing right on a resource group into a 403, and installs the hooks that render a row as
 * JSON.
 */
#include "models/instances/instances.hpp"

#include "db/clusters/alert.hpp"
#include "models/instances/instance_serving.hpp"
#include "models/clusters/nodes.hpp"
#include "models/resource_groups/resource_groups.hpp"

namespace models {

void CreateInstanceAlarmEntry(db::Handle& h, const std::string& description, const std::string& level,
                              const std::string& title, uint32_t clusterID, uint32_t objectID) {
  db::Alert a;
  a.Description = description;
  a.Level = level;
  a.Title = title;
  a.ObjectType = "Instance";
  a.ClusterID = clusterID;
  // The alert keeps its object's ID as text, so instance 42 is stored as "42".
  a.ObjectID = std::to_string(objectID);
  (void)a.Create(h);
}

base::Result<base::Empty> CheckInstanceAccess(app::Context& ctx, std::string_view role, uint32_t rgID, int64_t code) {
  if (NewResourceGroupCtrl(ctx).HasPermissionAtRG(role, rgID)) return {};
  ctx.Log().Error("Not allowed to access RG.");
  return {{},
          errors::NewError(code, "You are not allowed to access the Resource Group and its resources.").WithStatus(403)};
}

// Run this after the platform-device store is set: the capture copies the current store before the
// assignment replaces it, and a second call would wrap the wrapper.
void InstallInstanceServing() {
  SetInstanceServer([](app::Context& ctx, const db::Instance& row) {
    return InstanceToOJson(initializeInstanceFromDB(ctx, row));
  });
  // The device marks stay as the platform-device subsystem writes them (by the answer's device
  // list); the answer becomes the served instance.
  PltInstanceStore() = [marks = PltInstanceStore()](app::Context& ctx, const db::Instance& row, const std::string& body,
                                                    const db::ResourceGroup& rg) -> base::Result<nlohmann::ordered_json> {
    auto [marked, err] = marks(ctx, row, body, rg);
    if (err) return {{}, err};
    // Reads the row again to serve its current state; if that fails, the caller's row is served,
    // since the marks call has already succeeded.
    auto [now, rerr] = db::GetInstanceByID(ctx.DB(), row.ID);
    return {InstanceToOJson(initializeInstanceFromDB(ctx, rerr ? row : now)), {}};
  };
}

}  // namespace models
