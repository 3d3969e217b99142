// The PCI passthrough devices of the nodes of every cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/db/db.hpp"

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

  utils::Error Create(Handle& tx);  // CreatedAt set to now first
  utils::Error Update(Handle& tx);
  utils::Error Delete(Handle& tx);
};

utils::Error DeletePCIDevsByCluster(Handle& tx, uint32_t clusterID);
std::pair<PciDev, utils::Error> GetPCIDev(Handle& tx, uint32_t id);
std::pair<std::vector<PciDev>, utils::Error> GetPCIDevsByInstance(Handle& tx, uint32_t instanceID);
std::pair<std::vector<PciDev>, utils::Error> GetPCIDevsByClusterID(Handle& tx, uint32_t clusterID);
std::pair<PciDev, utils::Error> GetPCIDevByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
std::pair<PciDev, utils::Error> GetPCIDevByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                 uint32_t quenlorID);
std::pair<PciDev, utils::Error> GetPCIDevByRGAndQuenlorID(Handle& tx, uint32_t rgID, uint32_t quenlorID);
// A list, despite the name.
std::pair<std::vector<PciDev>, utils::Error> GetPCIDevByRGAndCluster(Handle& tx, uint32_t rgID,
                                                                    uint32_t clusterID);
std::pair<std::vector<PciDev>, utils::Error> GetPCIDevsByRGID(Handle& tx, uint32_t rgID);
// "attached": held by a resource group; "detached": held by none; any other word: empty list.
std::pair<std::vector<PciDev>, utils::Error> GetPCIDevsByClusterIDAndState(Handle& tx, uint32_t clusterID,
                                                                          const std::string& state);
// "attached": used by an instance; "detached": free; any other word: empty list.
std::pair<std::vector<PciDev>, utils::Error> GetPCIDevsByRGIDAndState(Handle& tx, uint32_t rgID,
                                                                     const std::string& state);
std::pair<PciDev, utils::Error> GetPCIDevByIDAndRGID(Handle& tx, uint32_t id, uint32_t rgID);
// Free devices of every cluster whose type, vendor, model and node contain the texts (LIKE
// patterns: "%" and "_" in them act as wildcards); the lowest ID.
std::pair<PciDev, utils::Error> GetPCIDevByVendorAndTypeAndPCIModelAndNode(Handle& tx, const std::string& vendor,
                                                                          const std::string& type,
                                                                          const std::string& model,
                                                                          const std::string& node);
std::pair<std::vector<PciDev>, utils::Error> GetPCIDevsByVendorAndTypeAndPCIModelAndNode(
    Handle& tx, const std::string& vendor, const std::string& type, const std::string& model,
    const std::string& node);

}  // namespace db
