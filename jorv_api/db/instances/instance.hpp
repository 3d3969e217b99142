// The mirror of the virtual machines of every cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "json/jsonfields.hpp"

namespace db {

// The VM states that the server acts on, as the controller reports them in "state". Any other
// state reads as Other and keeps its text.
enum class InstanceState { Active, Shutoff, Build, Error, Other };
// The match is exact and case-sensitive: "ACTIVE" gives Active, "active" gives Other. Going
// through the enum loses an unlisted text, so copy State itself when a record is passed on.
InstanceState ParseInstanceState(std::string_view text);
// The text of a state; empty for Other.
std::string_view InstanceStateText(InstanceState s);

// One VM row. The members hold the values and Fields() ties each to its column, so a new member is
// stored only once it has a line there. The list read also derives its column positions from
// Fields().
struct Instance : sql::Model {
  static constexpr const char* kTable = "instances";

  std::string Name;
  uint32_t ClusterID = 0;
  uint32_t QuenlorID = 0;
  std::string UUID;
  // Leads the order of the VM list, which runs by group and then by ID.
  uint32_t ResourceGroupID = 0;
  // Empty means NULL in the row, which is distinct from a stored 0.
  std::optional<uint32_t> ImageID;
  std::string DomainName;
  std::string DomainID;
  uint32_t FlavorID = 0;
  uint32_t NodeID = 0;
  // The state text as stored. Compare it through ParseInstanceState rather than against literals.
  std::string State;
  std::string Owner;
  std::string VMStatus;
  // VMMemory and VMCPUs are separate columns from MemoryMB and VCPUs below; setting one pair does
  // not change the other.
  int64_t VMMemory = 0;
  int64_t VMCPUs = 0;
  int64_t RootDiskInGB = 0;
  int64_t ExtraDisk1InGB = 0;
  int64_t ExtraDisk2InGB = 0;
  int64_t MemoryMB = 0;
  int64_t VCPUs = 0;
  std::string Hostname;
  bool IsStorageOptimized = false;
  std::string ClusterTypeID;
  bool IsLeader = false;
  std::string SwarmNodeRole;
  std::string AdminUILink;
  std::optional<uint32_t> CDROMImageID;
  // Has three states: unset, false and true. Testing the optional itself only tells whether a
  // value is present, so a stored false would pass as true; read the value with value_or or a
  // dereference.
  std::optional<bool> BootFromCDROM;
  std::string DiskFormat;
  std::string OSDistro;
  std::string OSVersion;
  std::string Architecture;
  bool HasCloudinit = false;
  int64_t MinDiskGB = 0;
  std::string VMType;
  int64_t MinRAMGB = 0;
  std::string StorageOptimizedState;
  bool FactoryResetEnabled = false;
  std::string UserData;
  std::string MetaData;
  bool RebootInstance = false;
  // Being set is what counts: GetAllInstancesWithSSHPort selects on NOT NULL, so a port is given
  // back by resetting the optional, while a 0 would still be listed.
  std::optional<uint32_t> ReversedPort;
  std::string InventoryGroups;
  std::string HostVars;
  std::string UserName;
  bool ActiveBeforeUpdate = false;

  // Calls the visitor once per column with the field's name, a reference to the member and, for
  // some, options. The order matters: InstanceColumns() counts these calls to find where a column
  // lies in a row. The name strings matter as well, since that function looks fields up by them
  // and aborts the program when one it needs is gone.
  template <class V>
  void Fields(V& v) {
    v("Name", Name);
    v("ClusterID", ClusterID, {.index = true});
    v("QuenlorID", QuenlorID, {.index = true});
    v("UUID", UUID, {.index = true});
    // ReadInstanceRun forces the index idx_instances_resource_group_id by name, and the database
    // rejects such a statement when the index does not exist. Keep this index and its name in step
    // with that query.
    v("ResourceGroupID", ResourceGroupID, {.index = true});
    v("ImageID", ImageID, {.index = true});
    v("DomainName", DomainName);
    v("DomainID", DomainID);
    v("FlavorID", FlavorID);
    v("NodeID", NodeID);
    v("State", State);
    v("Owner", Owner);
    v("VMStatus", VMStatus);
    v("VMMemory", VMMemory);
    v("VMCPUs", VMCPUs);
    v("RootDiskInGB", RootDiskInGB);
    v("ExtraDisk1InGB", ExtraDisk1InGB);
    v("ExtraDisk2InGB", ExtraDisk2InGB);
    v("MemoryMB", MemoryMB);
    v("VCPUs", VCPUs);
    v("Hostname", Hostname);
    v("IsStorageOptimized", IsStorageOptimized);
    v("ClusterTypeID", ClusterTypeID);
    v("IsLeader", IsLeader);
    v("SwarmNodeRole", SwarmNodeRole);
    v("AdminUILink", AdminUILink);
    v("CDROMImageID", CDROMImageID);
    v("BootFromCDROM", BootFromCDROM);
    v("DiskFormat", DiskFormat);
    v("OSDistro", OSDistro);
    v("OSVersion", OSVersion);
    v("Architecture", Architecture);
    v("HasCloudinit", HasCloudinit);
    v("MinDiskGB", MinDiskGB);
    v("VMType", VMType);
    // In "RAMGB" the capitals run together, so the name does not show where RAM ends and GB
    // begins; the column name is therefore spelt out.
    v("MinRAMGB", MinRAMGB, {.column = "min_ram_gb"});
    v("StorageOptimizedState", StorageOptimizedState);
    v("FactoryResetEnabled", FactoryResetEnabled);
    // A text column, as user data can be a whole script; MariaDB's TEXT holds at most 65,535
    // bytes.
    v("UserData", UserData, {.type = "text"});
    v("MetaData", MetaData, {.type = "text"});
    v("RebootInstance", RebootInstance);
    v("ReversedPort", ReversedPort);
    v("InventoryGroups", InventoryGroups);
    v("HostVars", HostVars);
    v("UserName", UserName);
    v("ActiveBeforeUpdate", ActiveBeforeUpdate);
  }

  base::Error Create(Handle& tx);
  // Full save (inserts a record whose ID is 0); returns the saved record too.
  base::Result<Instance> Update(Handle& tx);
  // A soft delete: the row stays in the table and in its indexes, which is why ReadInstanceRun can
  // meet deleted VMs in its index read.
  base::Error Delete(Handle& tx);
};

// Touches the VM rows alone. Their interfaces are removed by DeleteInstanceInterfacesByCluster; a
// caller that still needs GetInstanceInterfacesOfClusterVMs must call it first, as it goes by the
// live VMs.
base::Error DeleteInstancesByCluster(Handle& tx, uint32_t clusterID);
// Inserts the rows with multi-row statements; the errors of the rows that could not be stored
// (their ID stays 0).
std::vector<base::Error> CreateInstances(Handle& tx, std::vector<Instance>& rows);
base::Result<Instance> GetInstanceByUUID(Handle& tx, const std::string& UUID);
base::Result<Instance> GetInstanceByID(Handle& tx, uint32_t id);
// The quenlor ID is indexed but not declared unique, and the lookups here pair it with a resource
// group or a cluster. Do not search by it alone.
base::Result<Instance> GetInstanceByRGIDAndQuenlorID(Handle& tx, uint32_t resourceGroupID,
                                                                uint32_t quenlorID);
base::Result<Instance> GetInstanceByIDAndRGID(Handle& tx, uint32_t ID, uint32_t resourceGroupID);
base::Result<Instance> GetInstanceByClusterAndID(Handle& tx, uint32_t clusterID, uint32_t ID);
base::Result<Instance> GetInstanceByClusterAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                   uint32_t quenlorID);
base::Result<std::vector<Instance>> GetInstancesByCluster(Handle& tx, uint32_t clusterID);
// Like the other lists here, this asks for no order; sort the result where the order matters.
base::Result<std::vector<Instance>> GetInstancesByClusterAndState(Handle& tx, uint32_t clusterID,
                                                                   InstanceState state);
base::Result<std::vector<Instance>> GetInstancesByClusterAndNodeID(Handle& tx, uint32_t clusterID,
                                                                             uint32_t nodeID);
base::Result<std::vector<Instance>> GetInstancesByClusterAndRG(Handle& tx, uint32_t clusterID,
                                                                         uint32_t resourceGroupID);
base::Result<std::vector<Instance>> GetInstancesByResourceGroup(Handle& tx,
                                                                          uint32_t resourceGroupID);
// Every VM, of all clusters, that has a reserved reverse-tunnel port.
base::Result<std::vector<Instance>> GetAllInstancesWithSSHPort(Handle& tx);

}  // namespace db
