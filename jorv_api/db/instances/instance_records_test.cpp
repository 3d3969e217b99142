// Instances, their interfaces and consoles against a real MariaDB.
#include <gtest/gtest.h>

#include "db/db_test_fixture.hpp"
#include "db/instances/instance.hpp"
#include "db/instances/instance_interface.hpp"
#include "db/instances/instance_vnc.hpp"

namespace db {
namespace {

using namespace testing;

// Builds an unsaved instance: its ID stays zero until the record is stored, so callers wrap it in
// Saved or call Update. A call without a port leaves ReversedPort unset, which keeps the row out
// of GetAllInstancesWithSSHPort.
Instance VM(uint32_t cluster, uint32_t quenlor, uint32_t rg, const char* uuid, const char* state = "ACTIVE",
            uint32_t node = 0, std::optional<uint32_t> port = {}) {
  Instance i;
  i.ClusterID = cluster;
  i.QuenlorID = quenlor;
  i.ResourceGroupID = rg;
  i.UUID = uuid;
  i.State = state;
  i.NodeID = node;
  i.ReversedPort = port;
  return i;
}

class InstanceRecords : public DBTest {};

// Stores four VMs that overlap in cluster, controller ID, node and group, so that a finder which
// drops one of its conditions returns a wrong ID. The deletes come last because the lookups need
// the rows.
TEST_F(InstanceRecords, Lookups) {
  // Clusters 1 and 2 both have a VM with controller ID 10: only the pair tells them apart.
  Instance a = Saved(VM(1, 10, 5, "u-a", "ACTIVE", 3, 15001));
  // Shares controller ID 10 and node 3 with the first VM. The lookup for cluster 1 and node 3
  // therefore returns a alone only if the cluster is part of the condition.
  Instance b = Saved(VM(2, 10, 6, "u-b", "SHUTOFF", 3));
  // Same cluster and group as a, but another state and node: the group lookup must return both,
  // the state and node lookups just one of them.
  Instance c = Saved(VM(1, 11, 5, "u-c", "SHUTOFF", 4, 15002));
  // Has cluster 1, node 3, group 5, state ACTIVE and a port, so it would turn up in several of the
  // lists below if they did not skip soft-deleted rows.
  Instance gone = Saved(VM(1, 12, 5, "u-gone", "ACTIVE", 3, 15003));
  ASSERT_FALSE(gone.Delete(h()));

  // The UUID finder words its error with "instances" instead, so its row below spells out its own
  // text.
  const std::string nf = "DB: Could not find instance: record not found";
  // A row holds a label, the result, the expected IDs and, for a failure, the error text. The
  // single-row finders report a missing row as an error, while the list finders answer with an
  // empty list and no error.
  Check({
      {"cluster+quenlor 1", One(GetInstanceByClusterAndQuenlorID(h(), 1, 10)), {a.ID}},
      {"cluster+quenlor 2", One(GetInstanceByClusterAndQuenlorID(h(), 2, 10)), {b.ID}},
      {"cluster+quenlor none", One(GetInstanceByClusterAndQuenlorID(h(), 3, 10)), {}, nf},
      {"soft-deleted", One(GetInstanceByClusterAndQuenlorID(h(), 1, 12)), {}, nf},
      {"by uuid", One(GetInstanceByUUID(h(), "u-c")), {c.ID}},
      {"by uuid none", One(GetInstanceByUUID(h(), "u-gone")), {},
       "DB: Could not find instances: record not found"},
      {"by id", One(GetInstanceByID(h(), b.ID)), {b.ID}},
      {"by id deleted", One(GetInstanceByID(h(), gone.ID)), {}, nf},
      {"rg+quenlor", One(GetInstanceByRGIDAndQuenlorID(h(), 6, 10)), {b.ID}},
      {"id+rg", One(GetInstanceByIDAndRGID(h(), a.ID, 5)), {a.ID}},
      {"id+wrong rg", One(GetInstanceByIDAndRGID(h(), a.ID, 6)), {}, nf},
      {"cluster+id", One(GetInstanceByClusterAndID(h(), 2, b.ID)), {b.ID}},
      {"cluster+id other", One(GetInstanceByClusterAndID(h(), 1, b.ID)), {}, nf},
      {"by cluster", Set(GetInstancesByCluster(h(), 1)), {a.ID, c.ID}},
      {"by cluster none", Set(GetInstancesByCluster(h(), 9)), {}},
      {"cluster+state", Set(GetInstancesByClusterAndState(h(), 1, InstanceState::Shutoff)), {c.ID}},
      {"cluster+node", Set(GetInstancesByClusterAndNodeID(h(), 1, 3)), {a.ID}},
      {"cluster+rg", Set(GetInstancesByClusterAndRG(h(), 1, 5)), {a.ID, c.ID}},
      {"by rg", Set(GetInstancesByResourceGroup(h(), 6)), {b.ID}},
      {"with ssh port", Set(GetAllInstancesWithSSHPort(h())), {a.ID, c.ID}},
  });

  // Deleting a cluster's VMs leaves other clusters and the interfaces alone.
  InstanceInterface nic;
  nic.InstanceID = a.ID;
  nic.ClusterID = 1;
  nic.QuenlorID = 77;
  nic = Saved(nic);
  ASSERT_FALSE(DeleteInstancesByCluster(h(), 1));
  ASSERT_FALSE(DeleteInstancesByCluster(h(), 42));  // nothing to delete: no error
  Check({
      {"after delete by cluster", Set(GetInstancesByCluster(h(), 1)), {}},
      {"other cluster kept", Set(GetInstancesByCluster(h(), 2)), {b.ID}},
      {"interface kept", Many(GetInstanceInterfacesByInstance(h(), a.ID)), {nic.ID}},
  });
  // Interfaces are matched on their own ClusterID, not through their instance, so this still finds
  // them after the VMs are deleted. Removing all of a cluster's records takes both calls.
  ASSERT_FALSE(DeleteInstanceInterfacesByCluster(h(), 1));
  EXPECT_TRUE(GetInstanceInterfacesByInstance(h(), a.ID).value.empty());
}

// Saves one record twice under the same ID, first filled and then nearly empty, to show that
// Update writes the whole record and not just the members that were set.
TEST_F(InstanceRecords, FullSaveRoundTripsEveryField) {
  Instance i = VM(1, 10, 5, "u-1");
  // A four-byte UTF-8 character: it survives only if both the column and the connection use
  // utf8mb4, as MariaDB's three-byte utf8 cannot hold it.
  i.Name = "vm \xF0\x9F\x9A\x80";
  i.ImageID = 9;
  i.CDROMImageID = 4;
  i.BootFromCDROM = true;
  i.VMMemory = 2048;
  i.MinRAMGB = 4;
  i.UserData = std::string(5000, 'u');
  i.ActiveBeforeUpdate = true;
  // The ID is still zero here, so Update inserts a row and returns the record with its new ID.
  auto [saved, err] = i.Update(h());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(saved.ID, 0u);
  auto [back, e2] = GetInstanceByID(h(), saved.ID);
  ASSERT_FALSE(e2);
  EXPECT_EQ(back.Name, i.Name);
  EXPECT_EQ(back.ImageID, std::optional<uint32_t>(9));
  EXPECT_EQ(back.BootFromCDROM, std::optional<bool>(true));
  EXPECT_EQ(back.UserData.size(), 5000u);
  EXPECT_EQ(back.MinRAMGB, 4);
  EXPECT_TRUE(back.ActiveBeforeUpdate);
  // Equal only if the time Update returns already has the precision that the column keeps.
  EXPECT_EQ(back.CreatedAt, saved.CreatedAt);

  // The mirror's way: fill an empty record with the stored ID and save; optionals go back to NULL.
  Instance again = VM(1, 10, 5, "u-1");
  // With an ID set, Update overwrites that row instead of inserting one: ImageID goes from 9 to
  // NULL and UserData from 5000 characters to empty.
  again.ID = saved.ID;
  ASSERT_FALSE(again.Update(h()).err);
  auto [back2, e3] = GetInstanceByID(h(), saved.ID);
  ASSERT_FALSE(e3);
  EXPECT_FALSE(back2.ImageID);
  EXPECT_FALSE(back2.BootFromCDROM);
  EXPECT_EQ(back2.UserData, "");
  // The second record carried no creation time of its own, so a save must leave the stored one
  // alone.
  EXPECT_EQ(back2.CreatedAt, saved.CreatedAt);
}

TEST_F(InstanceRecords, InterfacesAndConsoles) {
  InstanceInterface n1, n2, n3;
  // n1 and n2 share instance 1, n1 and n3 share controller ID 5. The lookup for instance 2 and ID
  // 5 can thus reach n3 only by using both values.
  n1.InstanceID = 1, n1.QuenlorID = 5, n1.IP = "10.0.0.5", n1.AssociatedIP = "203.0.113.9";
  n2.InstanceID = 1, n2.QuenlorID = 6, n2.IP = "10.0.0.6";
  n3.InstanceID = 2, n3.QuenlorID = 5, n3.IP = "10.0.1.5";
  n1 = Saved(n1), n2 = Saved(n2), n3 = Saved(n3);
  const std::string nf = "DB: Could not find instanceInterface: record not found";
  Check({
      {"by instance", Set(GetInstanceInterfacesByInstance(h(), 1)), {n1.ID, n2.ID}},
      {"by public ip", One(GetInstanceInterfaceByAssociatedIP(h(), "203.0.113.9")), {n1.ID}},
      {"by private ip", One(GetInstanceInterfaceByPrivateIP(h(), "10.0.1.5")), {n3.ID}},
      {"by private ip none", One(GetInstanceInterfaceByPrivateIP(h(), "10.9.9.9")), {}, nf},
      {"instance+quenlor", One(GetInstanceInterfaceByInstanceIDAndQuenlorID(h(), 2, 5)), {n3.ID}},
      {"id+instance", One(GetInstanceInterfaceByIDAndInstanceID(h(), n2.ID, 1)), {n2.ID}},
      {"id+other instance", One(GetInstanceInterfaceByIDAndInstanceID(h(), n2.ID, 2)), {}, nf},
  });

  InstanceVNC v1, v2;
  v1.ResourceGroupID = 3, v1.InstanceID = 1, v1.Port = 12001;
  v2.ResourceGroupID = 4, v2.InstanceID = 1, v2.Port = 12002;
  // Create puts the new ID into the object itself, which is why v2.ID can be used below without
  // assigning a result.
  ASSERT_FALSE(v1.Create(h()));
  ASSERT_FALSE(v2.Create(h()));
  // Both consoles belong to instance 1 and differ in their group, so v2 must survive the delete
  // for group 3.
  ASSERT_FALSE(DeleteInstanceVNCByResourceGroup(h(), 3));
  Check({
      {"all consoles", Set(GetAllInstanceVNCs(h())), {v2.ID}},
      {"by instance", Set(GetInstancesVNCByInstanceID(h(), 1)), {v2.ID}},
  });
}

}  // namespace
}  // namespace db
