// The network interfaces of the mirrored virtual machines.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct InstanceInterface : sql::Model {
  static constexpr const char* kTable = "instance_interfaces";

  uint32_t InstanceID = 0;
  uint32_t ClusterID = 0;
  uint32_t QuenlorID = 0;
  std::string Name;
  uint32_t NetworkID = 0;  // 0 when the network is not mirrored
  std::string IP;
  std::string AssociatedIP;  // the public IP; empty when none
  std::string MAC;
  bool CanBeAssociated = false;

  template <class V>
  void Fields(V& v) {
    v("InstanceID", InstanceID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("QuenlorID", QuenlorID, {.index = true});
    v("Name", Name);
    v("NetworkID", NetworkID, {.index = true});
    v("IP", IP);
    v("AssociatedIP", AssociatedIP);
    v("MAC", MAC);
    v("CanBeAssociated", CanBeAssociated);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Error DeleteInstanceInterfacesByCluster(Handle& tx, uint32_t clusterID);
base::Result<std::vector<InstanceInterface>> GetInstanceInterfacesByInstance(Handle& tx,
                                                                                       uint32_t instanceID);
// The live interfaces of the cluster's live VMs (by the VM, whatever cluster the interface row
// names), in the server's order.
base::Result<std::vector<InstanceInterface>> GetInstanceInterfacesOfClusterVMs(Handle& tx, uint32_t clusterID);
// Inserts the rows with multi-row statements; the errors of the rows that could not be stored
// (their ID stays 0).
std::vector<base::Error> CreateInstanceInterfaces(Handle& tx, std::vector<InstanceInterface>& rows);
base::Result<InstanceInterface> GetInstanceInterfaceByAssociatedIP(Handle& tx,
                                                                             const std::string& associatedIP);
base::Result<InstanceInterface> GetInstanceInterfaceByPrivateIP(Handle& tx,
                                                                          const std::string& privateIP);
base::Result<InstanceInterface> GetInstanceInterfaceByInstanceIDAndQuenlorID(Handle& tx,
                                                                                       uint32_t instanceID,
                                                                                       uint32_t quenlorID);
base::Result<InstanceInterface> GetInstanceInterfaceByIDAndInstanceID(Handle& tx, uint32_t id,
                                                                                uint32_t instanceID);

}  // namespace db
