// PCI passthrough devices of the clusters' nodes: the mirror of each controller's list, the
// served record and the lookups of free devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/resource_groups/pci_dev.hpp"

namespace models {

// The served PCI device; every key is always written.
struct PCIDev {
  uint32_t ID = 0;
  std::optional<uint32_t> ResourceGroupID;
  uint32_t ClusterID = 0;
  uint32_t QuenlorID = 0;
  std::string Vendor, PCIModel, Type, PCIAddr, Node, State;
  std::optional<uint32_t> VM;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("ResourceGroupID", ResourceGroupID, {.json = "resource_group_id"});
    v("ClusterID", ClusterID, {.json = "cluster_id"});
    v("QuenlorID", QuenlorID, {.json = "quenlor_id"});
    v("Vendor", Vendor, {.json = "vendor"});
    v("PCIModel", PCIModel, {.json = "model"});
    v("Type", Type, {.json = "type"});
    v("PCIAddr", PCIAddr, {.json = "pci_addr"});
    v("Node", Node, {.json = "node"});
    v("State", State, {.json = "state"});
    v("VM", VM, {.json = "vm"});
  }
};

// One element of the controller's "api/pcidevs" list (and of a group's device list).
struct QuenlorPciDev {
  uint32_t ID = 0;
  std::string Vendor, Model, Type, PCIAddr, Node, State, VM;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Vendor", Vendor, {.json = "vendor"});
    v("Model", Model, {.json = "model"});
    v("Type", Type, {.json = "type"});
    v("PCIAddr", PCIAddr, {.json = "pci_addr"});
    v("Node", Node, {.json = "node"});
    v("State", State, {.json = "state"});
    v("VM", VM, {.json = "vm"});
  }
};

PCIDev SerializePciDev(const db::PciDev& row);
std::vector<PCIDev> SerializePciDevs(const std::vector<db::PciDev>& rows);

// The instance of `cluster` that the controller names by `vm` (decimal text), if stored.
std::optional<std::pair<uint32_t, std::optional<uint32_t>>> InstanceOfControllerVM(app::Context& ctx,
                                                                                  uint32_t clusterID,
                                                                                  const std::string& vm);

class PciDevCtrl {
 public:
  explicit PciDevCtrl(app::Context& ctx) : ctx_(ctx) {}
  // Every stored device of the cluster; a failed read gives [].
  std::vector<PCIDev> GetClusterPciDevs(uint32_t clusterID);
  // The cluster's devices: all for "", those held by a group for "attached", by none for
  // "detached".
  std::vector<PCIDev> GetClusterPCIdevs(uint32_t clusterID, const std::string& state);
  // Free devices (no VM) of every cluster whose texts contain the four values.
  base::Result<PCIDev> GetPciDev(const std::string& vendor, const std::string& type, const std::string& model,
                                 const std::string& node);
  base::Result<std::vector<PCIDev>> GetPciDevs(const std::string& vendor, const std::string& type,
                                               const std::string& model, const std::string& node);

 private:
  app::Context& ctx_;
};

inline PciDevCtrl NewPciDevCtrl(app::Context& ctx) { return PciDevCtrl(ctx); }

// The pull of one cluster's PCI devices (asset sync).
void UpdatePCIDevsForCluster(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
