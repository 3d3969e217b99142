// The PCI passthrough devices of the nodes of every cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct PciDev : sql::Model {
  static constexpr const char* kTable = "pci_devs";

  std::optional<uint32_t> ResourceGroupID;  // absent when no resource group holds it
  uint32_t ClusterID = 0;
  uint32_t QuenlorID = 0;
  std::string Vendor;
  std::string PCIModel;
  std::string Type;
  std::string PCIAddr;
  std::string Node;  // the node, as the controller names it
  std::string State;
  std::optional<uint32_t> VM;  // the instance using it; absent when free

  template <class V>
  void Fields(V& v) {
    v("ResourceGroupID", ResourceGroupID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("QuenlorID", QuenlorID, {.index = true});
    v("Vendor", Vendor);
    v("PCIModel", PCIModel);
    v("Type", Type);
    v("PCIAddr", PCIAddr);
    v("Node", Node);
    v("State", State);
    v("VM", VM);
  }

  base::Error Create(Handle& tx);  // CreatedAt set to now first
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Error DeletePCIDevsByCluster(Handle& tx, uint32_t clusterID);
base::Result<PciDev> GetPCIDev(Handle& tx, uint32_t id);
base::Result<std::vector<PciDev>> GetPCIDevsByInstance(Handle& tx, uint32_t instanceID);
base::Result<std::vector<PciDev>> GetPCIDevsByClusterID(Handle& tx, uint32_t clusterID);
base::Result<PciDev> GetPCIDevByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
base::Result<PciDev> GetPCIDevByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                 uint32_t quenlorID);
base::Result<PciDev> GetPCIDevByRGAndQuenlorID(Handle& tx, uint32_t rgID, uint32_t quenlorID);
// A list, despite the name.
base::Result<std::vector<PciDev>> GetPCIDevByRGAndCluster(Handle& tx, uint32_t rgID,
                                                                    uint32_t clusterID);
base::Result<std::vector<PciDev>> GetPCIDevsByRGID(Handle& tx, uint32_t rgID);
// "attached": held by a resource group; "detached": held by none; any other word: empty list.
base::Result<std::vector<PciDev>> GetPCIDevsByClusterIDAndState(Handle& tx, uint32_t clusterID,
                                                                          const std::string& state);
// "attached": used by an instance; "detached": free; any other word: empty list.
base::Result<std::vector<PciDev>> GetPCIDevsByRGIDAndState(Handle& tx, uint32_t rgID,
                                                                     const std::string& state);
base::Result<PciDev> GetPCIDevByIDAndRGID(Handle& tx, uint32_t id, uint32_t rgID);
// Free devices of every cluster whose type, vendor, model and node contain the texts (LIKE
// patterns: "%" and "_" in them act as wildcards); the lowest ID.
base::Result<PciDev> GetPCIDevByVendorAndTypeAndPCIModelAndNode(Handle& tx, const std::string& vendor,
                                                                          const std::string& type,
                                                                          const std::string& model,
                                                                          const std::string& node);
base::Result<std::vector<PciDev>> GetPCIDevsByVendorAndTypeAndPCIModelAndNode(
    Handle& tx, const std::string& vendor, const std::string& type, const std::string& model,
    const std::string& node);

}  // namespace db
