// Networks, devices and resource groups against a real MariaDB.
#include <gtest/gtest.h>

#include <thread>

#include "db/db_test_fixture.hpp"
#include "db/resource_groups/dhcp_subnet.hpp"
#include "db/resource_groups/network.hpp"
#include "db/resource_groups/network_path_map.hpp"
#include "db/resource_groups/network_vif.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "db/resource_groups/plt_dev.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/resource_groups/resource_group_datastore.hpp"
#include "db/resource_groups/resource_group_network.hpp"
#include "db/resource_groups/subnet.hpp"

namespace db {
namespace {

using namespace testing;

// Exercises the record types of this directory with real inserts, lookups and soft deletes,
// judging results mostly by the IDs that come back. A test stores its rows first and keeps the
// saved records for their IDs. It then gives Check a table of labelled lookups with the expected
// IDs and, where a lookup must fail, the exact error text. Bulk deletes follow, with fresh lookups
// to show what is gone and what survives. The steps inside a test depend on their order, because
// later expectations count on rows that earlier steps stored or deleted.
class NetworkRecords : public DBTest {};

// Cluster 1 gets three networks and cluster 2 one. Quenlor ID 1 occurs in both clusters, so a
// lookup that lost its cluster condition would have two candidates.
TEST_F(NetworkRecords, Networks) {
  // The record is returned as saved because the table below needs the ID it was given.
  auto net = [](uint32_t cluster, uint32_t q, bool priv, const char* state, bool mgt = false) {
    Network n;
    n.ClusterID = cluster, n.QuenlorID = q, n.IsPrivate = priv, n.State = state, n.IsMGT = mgt;
    return Saved(n);
  };
  Network phys = net(1, 1, false, "enabled", true);
  Network priv = net(1, 2, true, "enabled");
  Network down = net(1, 3, false, "disabled");
  Network other = net(2, 1, false, "enabled");
  // Group 9 is only a number here; no resource group row is created for it, so these lookups must
  // work from the link rows and the networks alone.
  ResourceGroupNetwork l1, l2, l3;
  l1.ResourceGroupID = 9, l1.NetworkID = priv.ID;
  l2.ResourceGroupID = 9, l2.NetworkID = priv.ID;  // the same network twice
  l3.ResourceGroupID = 9, l3.NetworkID = phys.ID;
  // The loop goes through pointers so that Create works on l1, l2 and l3 themselves, whose IDs are
  // read later.
  for (auto* l : {&l1, &l2, &l3}) ASSERT_FALSE(l->Create(h()));
  // This leaves phys linked to group 9 only by a deleted row: the group must then list priv alone,
  // and the lookup of the pair (9, phys) must fail.
  ASSERT_FALSE(l3.Delete(h()));
  // The enabled physical list drops priv because it is private and down because of its state,
  // leaving phys. The lookup of phys under cluster 2 must fail although the ID exists, since the
  // cluster is part of the condition.
  Check({
      {"by id", One(GetNetworkByID(h(), down.ID)), {down.ID}},
      {"cluster+quenlor", One(GetNetworkByClusterIDAndQuenlorID(h(), 2, 1)), {other.ID}},
      {"cluster+id", One(GetNetworkByClusterIDAndID(h(), 2, phys.ID)), {},
       "DB: Could not find networks: record not found"},
      {"by cluster", Set(GetNetworksByClusterID(h(), 1)), {phys.ID, priv.ID, down.ID}},
      {"enabled physical", Set(GetEnabledPhysicalNetworksByClusterID(h(), 1)), {phys.ID}},
      {"management", One(GetNetworkByClusterIDAndMGT(h(), 1)), {phys.ID}},
      {"no management", One(GetNetworkByClusterIDAndMGT(h(), 2)), {},
       "DB: Could not find networks: record not found"},
      // Each linked network once; deleted links take no part.
      {"of resource group", Set(GetNetworksByRGID(h(), 9)), {priv.ID}},
      {"of group without links", Set(GetNetworksByRGID(h(), 10)), {}},
      {"links of group", Set(GetResourceGroupNetworksByRGID(h(), 9)), {l1.ID, l2.ID}},
      {"links of network", Set(GetResourceGroupNetworksByNetworkID(h(), priv.ID)), {l1.ID, l2.ID}},
      {"link of pair", One(GetResourceGroupNetworkByRGIDAndNetworkID(h(), 9, phys.ID)), {},
       "DB: Could not find resource group network: record not found"},
  });
  ASSERT_FALSE(DeleteResourceGroupNetworksByRGID(h(), 9));
  // No link names network 123. A bulk delete that matches no row must still succeed.
  ASSERT_FALSE(DeleteResourceGroupNetworksByNetworkID(h(), 123));
  // priv is still a live network at this point; the list is empty because its links to group 9 are
  // gone.
  EXPECT_TRUE(GetNetworksByRGID(h(), 9).value.empty());
  ASSERT_FALSE(DeleteNetworksByClusterID(h(), 1));
  EXPECT_TRUE(GetNetworksByClusterID(h(), 1).value.empty());
  // Starting at -1 keeps a callback that never ran from looking like a real count.
  int64_t rows = -1;
  // Raw SQL sees deleted rows too, which the lookups leave out: the three of cluster 1 plus the
  // live one of cluster 2 make 4.
  ASSERT_FALSE(DBHandle.Query("SELECT COUNT(*) FROM networks", {}, [&](const sql::Row& r) { rows = r.Int(0); }));
  EXPECT_EQ(rows, 4);  // soft: the rows wait for the clean-up
}

// Network 3 is only a number here, shared by the paths, subnets and interfaces; no network row is
// stored for it.
TEST_F(NetworkRecords, PathsSubnetsVifsAndDHCPSubnets) {
  NetworkPathMap p1, p2;
  p1.NetworkID = 3, p1.NumberPath = 1;
  p2.NetworkID = 3, p2.NumberPath = 2;
  ASSERT_FALSE(p1.Create(h()));
  ASSERT_FALSE(p2.Create(h()));
  Subnet s1, s2;
  s1.NetworkID = 3, s1.CIDR = "10.0.0.0/24";
  s2.NetworkID = 3, s2.CIDR = "10.0.1.0/24";
  // s1 must be saved before s2, because the single-subnet lookup is expected to return the older
  // of the two.
  s1 = Saved(s1), s2 = Saved(s2);
  // v1 and v2 share cluster 1 and quenlor ID 5 but sit on networks 3 and 4, so the pair lookup has
  // two matches and must choose the lower ID. v3 shows that the lookup by network crosses
  // clusters.
  NetworkVif v1, v2, v3;
  v1.ClusterID = 1, v1.QuenlorID = 5, v1.NetworkID = 3, v1.InstanceID = 8;
  v2.ClusterID = 1, v2.QuenlorID = 5, v2.NetworkID = 4;
  v3.ClusterID = 2, v3.QuenlorID = 5, v3.NetworkID = 3;
  v1 = Saved(v1), v2 = Saved(v2), v3 = Saved(v3);
  // The quenlor ID is text in this record. Both rows carry the same one, so only the cluster tells
  // them apart.
  DHCPSubnet d1, d2;
  d1.ClusterID = 1, d1.QuenlorID = "6f1c-uuid", d1.CIDR = "192.168.7.0/24";
  d2.ClusterID = 2, d2.QuenlorID = "6f1c-uuid";
  d1 = Saved(d1), d2 = Saved(d2);
  Check({
      {"path", One(GetNetworkPathMap(h(), 3, 2)), {p2.ID}},
      {"path none", One(GetNetworkPathMap(h(), 3, 7)), {}, "DB: Could not find network's path: record not found"},
      {"paths", Set(GetNetworkPathMapsByNetworkID(h(), 3)), {p1.ID, p2.ID}},
      {"subnet: the older", One(GetSubnetByNetwork(h(), 3)), {s1.ID}},
      {"vifs of network", Set(GetNetworkVifsByNetworkID(h(), 3)), {v1.ID, v3.ID}},
      {"vif: lowest id", One(GetNetworkVifByClusterIDAndQuenlorID(h(), 1, 5)), {v1.ID}},
      {"dhcp of cluster", Set(GetDHCPSubnetsByClusterID(h(), 1)), {d1.ID}},
      {"dhcp cluster+text id", One(GetDHCPSubnetByClusterIDAndQuenlorID(h(), 2, "6f1c-uuid")), {d2.ID}},
      {"dhcp cluster+id", One(GetDHCPSubnetByClusterIDAndID(h(), 2, d1.ID)), {},
       "DB: Could not find DHCP Subnet: record not found"},
  });
  // The CIDR member lives in a column called c_id_r. Reading it with raw SQL pins that name, which
  // a round trip through the record type alone would not reveal if it changed.
  std::string stored;
  ASSERT_FALSE(DBHandle.Query("SELECT `c_id_r` FROM dhcp_subnets WHERE id = ?", {d1.ID},
                              [&](const sql::Row& r) { stored = r.String(0); }));
  EXPECT_EQ(stored, "192.168.7.0/24");
  ASSERT_FALSE(DeleteNetworkPathMapsByNetworkID(h(), 3));
  ASSERT_FALSE(DeleteSubnetsByNetworkID(h(), 3));
  ASSERT_FALSE(DeleteNetworkVifsByNetworkID(h(), 3));
  // The pair (1, 5) now finds v2: v1 went with network 3, while v2 belongs to network 4 and was
  // not touched.
  Check({
      {"paths gone", Set(GetNetworkPathMapsByNetworkID(h(), 3)), {}},
      {"subnet gone", One(GetSubnetByNetwork(h(), 3)), {}, "DB: Could not find subnet: record not found"},
      {"vifs gone", Set(GetNetworkVifsByNetworkID(h(), 3)), {}},
      {"vif of other network", One(GetNetworkVifByClusterIDAndQuenlorID(h(), 1, 5)), {v2.ID}},
  });
  // With the table gone the delete has to fail. This stays at the end, since path lookups cannot
  // work afterwards.
  Exec("DROP TABLE network_path_maps");
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(DeleteNetworkPathMapsByNetworkID(h(), 3).Text().rfind("DB: Could not find network's path: ", 0), 0u);
}

TEST_F(NetworkRecords, Devices) {
  // An empty rg or vm means an absent value, which the IS NULL conditions of the device queries
  // depend on.
  auto pci = [](uint32_t cluster, uint32_t q, std::optional<uint32_t> rg, std::optional<uint32_t> vm,
                const char* vendor, const char* type, const char* model, const char* node) {
    PciDev d;
    d.ClusterID = cluster, d.QuenlorID = q, d.ResourceGroupID = rg, d.VM = vm;
    d.Vendor = vendor, d.Type = type, d.PCIModel = model, d.Node = node;
    return Saved(d);
  };
  // The rows cover the combinations the state lookups tell apart: in a group but unused, in a
  // group and used by instance 30, and in no group at all.
  PciDev gpuFree = pci(1, 1, 4, {}, "NVIDIA", "GPU", "A100", "node-1");
  PciDev gpuUsed = pci(1, 2, 4, 30, "NVIDIA", "GPU", "A100", "node-1");
  PciDev nicLoose = pci(1, 3, {}, {}, "Intel", "NIC", "X710", "node-2");
  // The model has a character after "100" on purpose. The search text "100_" needs one more
  // character there, so it matches H100_80 but not A100.
  PciDev otherCl = pci(2, 1, {}, {}, "NVIDIA", "GPU", "H100_80", "node-9");
  const std::string nf = "DB: Could not find pcidev: record not found";
  // "attached" changes meaning with the scope. gpuFree is attached when asked by cluster, because
  // it has a group, yet detached when asked by group, because no instance uses it. The state word
  // is compared exactly, so "Attached" gives an empty list.
  Check({
      {"by id", One(GetPCIDev(h(), nicLoose.ID)), {nicLoose.ID}},
      {"of instance", Set(GetPCIDevsByInstance(h(), 30)), {gpuUsed.ID}},
      {"of cluster", Set(GetPCIDevsByClusterID(h(), 1)), {gpuFree.ID, gpuUsed.ID, nicLoose.ID}},
      {"cluster+id", One(GetPCIDevByClusterIDAndID(h(), 2, nicLoose.ID)), {}, nf},
      {"cluster+quenlor", One(GetPCIDevByClusterIDAndQuenlorID(h(), 2, 1)), {otherCl.ID}},
      {"rg+quenlor", One(GetPCIDevByRGAndQuenlorID(h(), 4, 2)), {gpuUsed.ID}},
      {"rg+cluster list", Set(GetPCIDevByRGAndCluster(h(), 4, 1)), {gpuFree.ID, gpuUsed.ID}},
      {"of rg", Set(GetPCIDevsByRGID(h(), 4)), {gpuFree.ID, gpuUsed.ID}},
      {"cluster attached", Set(GetPCIDevsByClusterIDAndState(h(), 1, "attached")), {gpuFree.ID, gpuUsed.ID}},
      {"cluster detached", Set(GetPCIDevsByClusterIDAndState(h(), 1, "detached")), {nicLoose.ID}},
      {"cluster Attached", Set(GetPCIDevsByClusterIDAndState(h(), 1, "Attached")), {}},
      {"cluster empty word", Set(GetPCIDevsByClusterIDAndState(h(), 1, "")), {}},
      {"rg attached", Set(GetPCIDevsByRGIDAndState(h(), 4, "attached")), {gpuUsed.ID}},
      {"rg detached", Set(GetPCIDevsByRGIDAndState(h(), 4, "detached")), {gpuFree.ID}},
      {"id+rg", One(GetPCIDevByIDAndRGID(h(), gpuFree.ID, 4)), {gpuFree.ID}},
      // The free-device search: substrings, all clusters, never a device in use.
      {"free, all empty", Set(GetPCIDevsByVendorAndTypeAndPCIModelAndNode(h(), "", "", "", "")),
       {gpuFree.ID, nicLoose.ID, otherCl.ID}},
      {"free gpu lowest id", One(GetPCIDevByVendorAndTypeAndPCIModelAndNode(h(), "NVID", "GP", "", "")),
       {gpuFree.ID}},
      {"free by node part", Set(GetPCIDevsByVendorAndTypeAndPCIModelAndNode(h(), "", "", "", "node-2")),
       {nicLoose.ID}},
      {"_ is a wildcard", Set(GetPCIDevsByVendorAndTypeAndPCIModelAndNode(h(), "", "", "100_", "")),
       {otherCl.ID}},
      {"% is a wildcard", Set(GetPCIDevsByVendorAndTypeAndPCIModelAndNode(h(), "", "", "A%0", "")),
       {gpuFree.ID}},
      {"free none", One(GetPCIDevByVendorAndTypeAndPCIModelAndNode(h(), "AMD", "", "", "")), {}, nf},
  });
  ASSERT_FALSE(DeletePCIDevsByCluster(h(), 1));
  EXPECT_TRUE(GetPCIDevsByClusterID(h(), 1).value.empty());

  auto plt = [](uint32_t cluster, uint32_t q, std::optional<uint32_t> rg, std::optional<uint32_t> vm,
                const char* model) {
    PltDev d;
    d.ClusterID = cluster, d.QuenlorID = q, d.ResourceGroupID = rg, d.VM = vm, d.ModelName = model;
    return Saved(d);
  };
  // t1 and t2 share a model in different clusters, so the lookup by model must return both.
  PltDev t1 = plt(1, 1, 4, 30, "tpm");
  PltDev t2 = plt(2, 1, {}, {}, "tpm");
  PltDev w1 = plt(1, 2, 4, {}, "watchdog");
  // Deleted before the table runs, so the lookup of "serial" has a row to skip and must report not
  // found.
  PltDev gone = plt(3, 9, {}, {}, "serial");
  ASSERT_FALSE(gone.Delete(h()));
  Check({
      {"plt by id", One(GetPLTDev(h(), w1.ID)), {w1.ID}},
      {"plt of instance", Set(GetPLTDevsByInstance(h(), 30)), {t1.ID}},
      {"plt of cluster", Set(GetPLTDevsByClusterID(h(), 1)), {t1.ID, w1.ID}},
      {"plt cluster+id", One(GetPLTDevByClusterIDAndID(h(), 2, t2.ID)), {t2.ID}},
      {"plt cluster+quenlor", One(GetPLTDevByClusterIDAndQuenlorID(h(), 1, 2)), {w1.ID}},
      {"plt by model, any cluster", Set(GetPLTDevsByModelName(h(), "tpm")), {t1.ID, t2.ID}},
      {"plt by model deleted", One(GetPLTDevByModelName(h(), "serial")), {},
       "DB: Could not find pltdev: record not found"},
      {"plt rg+quenlor", One(GetPLTDevByRGAndQuenlorID(h(), 4, 1)), {t1.ID}},
      {"plt of rg", Set(GetPLTDevsByRGID(h(), 4)), {t1.ID, w1.ID}},
      {"plt id+rg", One(GetPLTDevByIDAndRGID(h(), t2.ID, 4)), {}, "DB: Could not find pltdev: record not found"},
  });
  ASSERT_FALSE(DeletePLTDevsByCluster(h(), 1));
  // Only t1 and w1 were in cluster 1; t2 has to survive the bulk delete.
  EXPECT_EQ(Set(GetPLTDevsByModelName(h(), "tpm")).ids, std::vector<uint32_t>{t2.ID});
}

TEST_F(NetworkRecords, ResourceGroups) {
  // Goes through Update, which also stores a record that has no row yet and hands back the saved
  // copy. The check is an EXPECT because the ASSERT macros return without a value and so cannot be
  // used in a lambda that returns one.
  auto rg = [](uint32_t cluster, uint32_t q, const char* name) {
    ResourceGroup g;
    g.ClusterID = cluster, g.QuenlorID = q, g.Name = name;
    // 3 << 40 is 3298534883328, far beyond 32 bits; it is read back below to prove that the column
    // keeps the whole number.
    g.TotalMemory = 3LL << 40;
    auto [saved, err] = g.Update(DBHandle);
    EXPECT_FALSE(err) << err.Text();
    return saved;
  };
  ResourceGroup a = rg(1, 1, "web");
  // The list of all groups is sorted by creation time. Waiting over a second gives a an earlier
  // time even if times are kept in whole seconds; without it a could tie with the others and the
  // check for the last place would be unreliable.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ResourceGroup b = rg(1, 2, "web");
  ResourceGroup c = rg(2, 1, "db");
  ResourceGroup gone = rg(1, 3, "old");
  ASSERT_FALSE(gone.Delete(h()));
  const std::string nf = "DB: Could not find resource group: record not found";
  // Two groups of one cluster may share a name, so the lookup by name returns both, and a name
  // with no match gives an empty list instead of an error.
  Check({
      {"by id", One(GetResourceGroup(h(), c.ID)), {c.ID}},
      {"by id deleted", One(GetResourceGroup(h(), gone.ID)), {}, nf},
      {"of cluster", Set(GetResourceGroupsFromCluster(h(), 1)), {a.ID, b.ID}},
      {"cluster+quenlor", One(GetResourceGroupByClusterAndQuenlorID(h(), 2, 1)), {c.ID}},
      {"cluster+id", One(GetResourceGroupByClusterAndID(h(), 2, a.ID)), {}, nf},
      {"by name: a list", Set(GetResourceGroupByName(h(), 1, "web")), {a.ID, b.ID}},
      {"by name: none", Set(GetResourceGroupByName(h(), 2, "web")), {}},
  });
  EXPECT_EQ(GetResourceGroup(h(), a.ID).value.TotalMemory, 3LL << 40);
  auto [all, err] = GetAllResourceGroups(h());
  // a, b and c remain; the deleted group is not counted.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.back().ID, a.ID);  // newest first

  // Both links name datastore 50 from different groups, so deleting by group a must leave d2 in
  // place.
  ResourceGroupDatastore d1, d2;
  d1.ResourceGroupID = a.ID, d1.DatastoreID = 50;
  d2.ResourceGroupID = b.ID, d2.DatastoreID = 50;
  ASSERT_FALSE(d1.Create(h()));
  ASSERT_FALSE(d2.Create(h()));
  Check({
      {"pair", One(GetResourceGroupDatastoreByRGIDAndDatastoreID(h(), a.ID, 50)), {d1.ID}},
      {"pair reversed", One(GetResourceGroupDatastoreByDatastoreIDAndRGID(h(), 50, a.ID)), {d1.ID}},
      {"of group", Set(GetResourceGroupDatastoresByRGID(h(), b.ID)), {d2.ID}},
      {"of datastore", Set(GetResourceGroupDatastoresByDatastoreID(h(), 50)), {d1.ID, d2.ID}},
  });
  ASSERT_FALSE(DeleteResourceGroupDatastoresByRGID(h(), a.ID));
  EXPECT_EQ(Set(GetResourceGroupDatastoresByDatastoreID(h(), 50)).ids, std::vector<uint32_t>{d2.ID});
  ASSERT_FALSE(DeleteResourceGroupDatastoresByDatastoreID(h(), 50));
  EXPECT_TRUE(GetResourceGroupDatastoresByDatastoreID(h(), 50).value.empty());

  ASSERT_FALSE(DeleteResourceGroupsFromCluster(h(), 1));
  EXPECT_TRUE(GetResourceGroupsFromCluster(h(), 1).value.empty());
  // A real delete, unlike the soft ones above. It also removes c, so the next call meets an empty
  // table.
  Exec("DELETE FROM resource_groups");
  auto [none, e2] = GetAllResourceGroups(h());
  EXPECT_TRUE(none.empty());
  // An empty list counts as success, whereas a single-record lookup without a match is an error.
  EXPECT_FALSE(e2);
}

}  // namespace
}  // namespace db
