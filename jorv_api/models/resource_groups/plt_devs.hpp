// Platform passthrough devices of the clusters' nodes: the mirror, the served record, the reads
// of a cluster's and of a group's devices, and their assignment to and release from a group.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include <nlohmann/json.hpp>

#include "db/clusters/cluster.hpp"
#include "db/instances/instance.hpp"
#include "db/resource_groups/plt_dev.hpp"
#include "db/resource_groups/resource_group.hpp"

namespace models {

// The served platform device; its controller ID is kept but never written.
struct PltDev {
  uint32_t ID = 0;
  std::optional<uint32_t> ResourceGroupID;
  uint32_t ClusterID = 0;
  uint32_t QuenlorID = 0;
  std::string ModelName, PLTAddr, Compatible;
  uint32_t Node = 0;
  std::string State;
  std::optional<uint32_t> VM;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("ResourceGroupID", ResourceGroupID, {.json = "resource_group_id"});
    v("ClusterID", ClusterID, {.json = "cluster_id"});
    v("QuenlorID", QuenlorID, {.json = "-"});
    v("ModelName", ModelName, {.json = "model_name"});
    v("PLTAddr", PLTAddr, {.json = "plt_addr"});
    v("Compatible", Compatible, {.json = "compatible"});
    v("Node", Node, {.json = "node"});
    v("State", State, {.json = "state"});
    v("VM", VM, {.json = "vm"});
  }
};

struct QuenlorPltDev {
  uint32_t ID = 0;
  std::string ModelName, PLTAddr, Compatible, Node, State, VM;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("ModelName", ModelName, {.json = "model_name"});
    v("PLTAddr", PLTAddr, {.json = "plt_addr"});
    v("Compatible", Compatible, {.json = "compatible"});
    v("Node", Node, {.json = "node"});
    v("State", State, {.json = "state"});
    v("VM", VM, {.json = "vm"});
  }
};

// Body of the attach and detach routes (device row IDs) and of the controller call (the
// devices' controller IDs); absent "ids" is sent as null.
struct PLTDeviceOpts {
  std::optional<std::vector<uint32_t>> IDs;
  template <class V>
  void Fields(V& v) {
    v("IDs", IDs, {.json = "ids"});
  }
};

// Stores the controller's VM record after an attach or detach (the instance row, the record's
// devices) and serves the instance. The instance subsystem sets its own; the one in place
// marks the record's platform devices with the VM (clearing the instance's others) and serves
// {"id", "name", "resource_group_id", "plt_devs"}.
using InstanceDevicesStore = std::function<base::Result<nlohmann::ordered_json>(
    app::Context&, const db::Instance&, const std::string& answerBody, const db::ResourceGroup&)>;
InstanceDevicesStore& PltInstanceStore();

PltDev SerializePltDev(const db::PltDev& row);
std::vector<PltDev> SerializePltDevs(const std::vector<db::PltDev>& rows);

class PltDevCtrl {
 public:
  explicit PltDevCtrl(app::Context& ctx) : ctx_(ctx) {}

  base::Result<PltDev> GetPltDev(const std::string& modelName);
  base::Result<std::vector<PltDev>> GetPltDevs(const std::string& modelName);
  // filter: "", "reserved" (held by a group) or "available" (held by none).
  std::vector<PltDev> GetClusterPLTDevs(uint32_t clusterID, const std::string& filter);
  // filter: "", "attached" (used by a VM) or "detached".
  base::Result<std::vector<PltDev>> GetRGPLTDevs(uint32_t rgID, const std::string& filter, std::string_view role);
  base::Result<PltDev> GetRGPLTDev(uint32_t rgID, uint32_t devID, std::string_view role);
  base::Result<base::Empty> AddRGPLTDev(uint32_t rgID, uint32_t devID);
  base::Result<base::Empty> RemoveRGPLTDev(uint32_t rgID, uint32_t devID);
  // Gives the devices to the instance's VM, or takes them from it; rgID, when given, must be
  // the instance's group.
  base::Result<nlohmann::ordered_json> AttachPLTDevicesToInstance(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                                  std::string_view role, const PLTDeviceOpts& opts);
  base::Result<nlohmann::ordered_json> DetachPLTDevicesFromInstance(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                                    std::string_view role, const PLTDeviceOpts& opts);

 private:
  base::Result<base::Empty> ChangeGroup(bool add, uint32_t rgID, uint32_t devID);
  base::Result<nlohmann::ordered_json> ChangeInstance(bool attach, uint32_t instanceID, std::optional<uint32_t> rgID,
                                                      std::string_view role, const PLTDeviceOpts& opts);
  app::Context& ctx_;
};

inline PltDevCtrl NewPltDevCtrl(app::Context& ctx) { return PltDevCtrl(ctx); }

void UpdatePLTDevsForCluster(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
