// The node mirror: the pull against a simulated controller, the storing of the probe's nodes
// with the end of a join, and the served node.
#include "models/clusters/nodes.hpp"

#include <gtest/gtest.h>

#include "models/clusters/cluster_lifecycle.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"
#include "json/jsonfields.hpp"

namespace models {
namespace {

using peer::testing::ClusterSimTest;
using Json = nlohmann::json;

TEST(NodeMemory, AvailableMemoryNeverWrapsBelowZero) {
  // In uint64_t, 16 - 64 would wrap to 2^64 - 48, so that pair has to end at 0 without the plain
  // subtraction. The pair 64 and -5 gives 64, not 69: negative virtual memory must not raise the
  // result above the total.
  struct Case {
    uint64_t total;
    int64_t virt;
    uint64_t want;
  } cases[] = {{64, 16, 48}, {16, 64, 0}, {16, 16, 0}, {64, -5, 64}, {0, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(AvailableMemoryOf(c.total, c.virt), c.want) << c.total << " " << c.virt;
}

class NodePull : public ClusterSimTest {};

TEST_F(NodePull, MirrorsNodesWithTheirStoragesAndRemovesWhatTheListLacks) {
  auto cl = StoredCluster("enabled");
  // The empty list for g-2 is a successful read of no storages; the null check on the served
  // record further down depends on it.
  sim().SetState({{"nodes", Json::array({NodeEntry("n-1", "g-1"), NodeEntry("n-2", "g-2", "secondary")})},
                  {"storages", {{"g-1", Json::array({StorageEntry("s-1", 100, 10), StorageEntry("s-2", 200, 20)})},
                                {"g-2", Json::array()}}}});
  UpdateNodesForCluster(*ctx, cl);

  auto nodes = Nodes(cl.ID);
  ASSERT_EQ(nodes.size(), 2u);
  // Picked by controller ID, so the test does not depend on the order in which the rows are read
  // back.
  const db::Node n1 = nodes[0].QuenlorID == "n-1" ? nodes[0] : nodes[1];
  EXPECT_EQ(n1.ClusterID, cl.ID);  // not the controller's "cluster_id"
  EXPECT_EQ(n1.AvailableMemory, 48u);  // total minus virtual, not the reported 10
  EXPECT_EQ(n1.DravikVersion, "2.1");
  EXPECT_EQ(n1.DKGroupID, "g-1");
  EXPECT_TRUE(n1.ContainsController);
  auto st = Storages(n1.ID);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].ClusterID, cl.ID);

  // The served record: storages of the node, null for a node without any.
  auto served = NewNodeCtrl(*ctx).GetClusterNodes(cl.ID).value;
  // The text comes from the encoder that reads Node::Fields and is parsed as ordered_json. Plain
  // Json would sort the keys, and the check that "id" comes first could not hold.
  std::string text;
  ::json::detail::AppendValue(text, served);
  auto j = nlohmann::ordered_json::parse(text);
  for (const auto& n : j) {
    EXPECT_FALSE(n.contains("quenlor_id"));
    if (n["zkgroup_id"] == "g-2") EXPECT_TRUE(n["storages"].is_null());
    if (n["zkgroup_id"] == "g-1") EXPECT_EQ(n["storages"][1].dump(), R"({"id":"s-2","total_mb":200,"used_mb":20,"state":"ready"})");
  }
  EXPECT_EQ(j[0].begin().key(), "id");

  // The next answer lacks n-2: its row goes, the storage rows of n-1 follow the new report.
  uint32_t n2 = nodes[0].QuenlorID == "n-2" ? nodes[0].ID : nodes[1].ID;
  // The controller reported no storage for n-2, so a row is put in by hand; without it the last
  // check of this test would have nothing to count.
  Exec("INSERT INTO storages (created_at, updated_at, storage_id, node_id, cluster_id, state) VALUES "
       "(NOW(), NOW(), 's-9', " + std::to_string(n2) + ", " + std::to_string(cl.ID) + ", 'x')");
  // s-1 is gone and s-2 grows from 200 to 300, so one pull has to remove a storage row and update
  // another.
  sim().SetState({{"nodes", Json::array({NodeEntry("n-1", "g-1")})},
                  {"storages", {{"g-1", Json::array({StorageEntry("s-2", 300, 30)})}}}});
  UpdateNodesForCluster(*ctx, cl);
  nodes = Nodes(cl.ID);
  ASSERT_EQ(nodes.size(), 1u);
  // An equal row ID shows that the pull updated n-1 in place and did not delete and recreate it,
  // which would break references to the node.
  EXPECT_EQ(nodes[0].ID, n1.ID);
  st = Storages(n1.ID);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].StorageID, "s-2");
  EXPECT_EQ(st[0].TotalMB, 300u);
  EXPECT_EQ(Storages(n2).size(), 1u);  // a removed node's storage rows stay
}

TEST_F(NodePull, AFailedFetchChangesNoRow) {
  auto cl = StoredCluster("enabled");
  sim().SetState({{"nodes", Json::array({NodeEntry("n-1", "g-1")})}});
  UpdateNodesForCluster(*ctx, cl);
  ASSERT_EQ(Nodes(cl.ID).size(), 1u);

  std::vector<Json> faults = {
      {{"kind", "drop"}, {"path", "api/nodes"}, {"times", 0}},
      {{"kind", "error"}, {"path", "api/nodes"}, {"status", 500}},
      {{"kind", "not_json"}, {"path", "api/nodes"}},
  };
  // The controller now lists no nodes. If a failed answer were taken for an empty list, the stored
  // node would be removed and the count would fall from 1 to 0.
  sim().SetState({{"nodes", Json::array()}});
  for (const auto& f : faults) {
    // Each fault acts alone; one left over from the previous round could hide how the next is
    // handled.
    sim().ClearFaults();
    sim().Fault(f);
    UpdateNodesForCluster(*ctx, cl);
    EXPECT_EQ(Nodes(cl.ID).size(), 1u) << f.dump();
  }
  // A 2xx object is not a list either.
  sim().ClearFaults();
  // The object looks like a node, and with the faults cleared it arrives as a normal answer, so
  // only its not being an array can stop the pull.
  sim().SetState({{"nodes", Json::object({{"id", "n-1"}})}});
  UpdateNodesForCluster(*ctx, cl);
  EXPECT_EQ(Nodes(cl.ID).size(), 1u);
}

TEST_F(NodePull, ADisabledClusterIsNotAsked) {
  auto cl = StoredCluster("disabled");
  UpdateNodesForCluster(*ctx, cl);
  // An empty table alone would not tell a skipped pull from one that received no nodes, so the
  // call log is checked as well.
  EXPECT_TRUE(sim().Calls("api/nodes").empty());
  EXPECT_TRUE(Nodes(cl.ID).empty());
}

TEST_F(NodePull, StorageReadFailuresKeepTheListsStorages) {
  auto cl = StoredCluster("enabled");
  auto withOwn = NodeEntry("n-1", "g-1");
  // The key is spelled "Storages", as QuenlorNode reads it. No group answer contains "own", so a
  // row with that ID can only have come from the node list.
  withOwn["Storages"] = Json::array({StorageEntry("own", 5, 1)});
  sim().SetState({{"nodes", Json::array({withOwn, NodeEntry("n-2", "g-2")})},
                  {"storages", {{"g-1", Json::array({StorageEntry("s-1", 1, 1)})},
                                {"g-2", Json::array({StorageEntry("s-2", 1, 1)})}}}});
  UpdateNodesForCluster(*ctx, cl);
  auto nodes = Nodes(cl.ID);
  ASSERT_EQ(nodes.size(), 2u);

  // A refused storage read (as a transport failure) keeps what the node list carries: the
  // list's own storage for n-1, none for n-2.
  sim().Fault({{"kind", "error"}, {"path", "api/zkgroups/{id}/disks"}, {"status", 500}, {"times", 0}});
  UpdateNodesForCluster(*ctx, cl);
  for (const auto& n : Nodes(cl.ID)) {
    auto st = Storages(n.ID);
    if (n.QuenlorID == "n-1") {
      ASSERT_EQ(st.size(), 1u);
      EXPECT_EQ(st[0].StorageID, "own");
    } else {
      EXPECT_TRUE(st.empty());
    }
  }
}

TEST_F(NodePull, DuplicateStorageRowsKeepTheFirst) {
  auto cl = StoredCluster("enabled");
  sim().SetState({{"nodes", Json::array({NodeEntry("n-1", "g-1")})},
                  {"storages", {{"g-1", Json::array({StorageEntry("s-1", 7, 3)})}}}});
  UpdateNodesForCluster(*ctx, cl);
  auto node = Nodes(cl.ID).at(0);
  auto first = Storages(node.ID).at(0);
  // A second live row for s-1, inserted after the pull made the first. The sizes 7, 1 and 9
  // differ, so the final 9 shows that the surviving row was also updated, not merely kept.
  Exec("INSERT INTO storages (created_at, updated_at, storage_id, node_id, cluster_id, total_mb) VALUES "
       "(NOW(), NOW(), 's-1', " + std::to_string(node.ID) + ", " + std::to_string(cl.ID) + ", 1)");
  // Only the storages are given here; the node list set earlier has to stay in force, or g-1 would
  // not be read again.
  sim().SetState({{"storages", {{"g-1", Json::array({StorageEntry("s-1", 9, 4)})}}}});
  UpdateNodesForCluster(*ctx, cl);
  auto st = Storages(node.ID);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].ID, first.ID);
  EXPECT_EQ(st[0].TotalMB, 9u);
}

TEST_F(NodePull, GetClusterNodeOfAnotherClusterIsNotFound) {
  auto a = StoredCluster("enabled", "a");
  auto b = StoredCluster("enabled", "b");
  sim().SetState({{"nodes", Json::array({NodeEntry("n-1", "g-1")})}});
  UpdateNodesForCluster(*ctx, a);
  uint32_t id = Nodes(a.ID).at(0).ID;
  // The same ID is found through its own cluster first, so the 404 below comes from the cluster
  // not matching and not from an absent row.
  EXPECT_FALSE(NewNodeCtrl(*ctx).GetClusterNode(a.ID, id).err);
  auto [n, err] = NewNodeCtrl(*ctx).GetClusterNode(b.ID, id);
  EXPECT_EQ(err.Status(), 404);
  EXPECT_EQ(errors::ErrorBody({err}), R"({"code":10119119,"message":"Node not found.","errors":[]})");
}

TEST_F(NodePull, TheProbeMatchesTheStoragesOfEveryNodeItStores) {
  auto cl = StoredCluster("enabled");
  auto other = StoredCluster("enabled", "c2");
  // The same controller IDs in another cluster: its rows are not this cluster's.
  std::vector<QuenlorNode> list(1);
  ASSERT_TRUE(::json::Decode(NodeEntry("n-1", "g-1").dump(), list[0], nullptr));
  list[0].Storages = {{"s-1", 100, 10}, {"s-2", 100, 20}};
  // The store call expects ClusterID to be set on each node beforehand. The second round meets n-1
  // already stored in "c2", but that cluster is "enabled" and so is not taken for a joined one;
  // both keep their row.
  for (const auto& c : {other, cl}) {
    list[0].ClusterID = c.ID;
    NewNodeCtrl(*ctx).initializeDBNodesAndStorages(list, c.ID);
  }
  const uint32_t n1 = Nodes(cl.ID).at(0).ID;
  const uint32_t foreign = Nodes(other.ID).at(0).ID;

  // The list names n-1 twice and a new node once: each node ends with its listed storages.
  std::vector<QuenlorNode> again(3);
  ASSERT_TRUE(::json::Decode(NodeEntry("n-1", "g-1").dump(), again[0], nullptr));
  ASSERT_TRUE(::json::Decode(NodeEntry("n-2", "g-2").dump(), again[1], nullptr));
  again[0].Storages = {{"s-1", 100, 50}, {"s-3", 300, 30}};
  again[1].Storages = {{"s-9", 900, 90}};
  // The copy repeats n-1 within one batch. If the second pass missed the s-3 row that the first
  // had just added, it would insert another, and the sum below would be 60 instead of 30.
  again[2] = again[0];
  for (auto& n : again) n.ClusterID = cl.ID;
  NewNodeCtrl(*ctx).initializeDBNodesAndStorages(again, cl.ID);

  auto ids = [&](uint32_t node) {
    std::map<std::string, uint32_t> used;
    for (const auto& s : Storages(node)) used[s.StorageID] += s.UsedMB;  // a duplicate adds up
    return used;
  };
  EXPECT_EQ(ids(n1), (std::map<std::string, uint32_t>{{"s-1", 50}, {"s-3", 30}}));
  auto nodes = Nodes(cl.ID);
  ASSERT_EQ(nodes.size(), 2u);
  const uint32_t n2 = nodes[0].ID == n1 ? nodes[1].ID : nodes[0].ID;
  EXPECT_EQ(ids(n2), (std::map<std::string, uint32_t>{{"s-9", 90}}));
  // Matching on the storage ID alone would have changed this s-1 from 10 to 50 and removed s-2.
  EXPECT_EQ(ids(foreign), (std::map<std::string, uint32_t>{{"s-1", 10}, {"s-2", 20}}));
}

// The end of a join: the probe's nodes of the destination name the old cluster only when it is
// really the joined one.
class JoinCompletion : public ClusterSimTest {};

TEST_F(JoinCompletion, OnlyTheJoinedClustersNodeDeletesIt) {
  // The first case meets every condition of a finished join; each later one breaks exactly one of
  // them: the status, the chassis or the node count.
  struct Case {
    const char* name;
    const char* oldStatus;
    bool sameChassis;
    int oldNodes;
    bool deleted;
  } cases[] = {
      {"joined single-node cluster", "Migrating", true, 1, true},
      {"an enabled cluster with an equal node ID", "enabled", true, 1, false},
      {"a migrating cluster's other machine", "Migrating", false, 1, false},
      {"a migrating cluster of two nodes", "Migrating", true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The initialise calls are counted per case, so the call logged by the first case must not
    // carry over into the others, which expect none.
    sim().Reset();
    auto dest = StoredCluster("enabled", "dest");
    auto old = StoredCluster(c.oldStatus, "old", 1);  // a port where no controller answers
    db::Node on;
    // "ch-n-7" has to equal the chassis that NodeEntry gives n-7, otherwise the first case would
    // not count as the same machine.
    on.ClusterID = old.ID, on.QuenlorID = "n-7", on.ChassisID = c.sameChassis ? "ch-n-7" : "other";
    ASSERT_FALSE(on.Create(h()));
    // Starts at 1 because one node is already stored: oldNodes = 2 adds just n-x1.
    for (int i = 1; i < c.oldNodes; ++i) {
      db::Node more;
      more.ClusterID = old.ID, more.QuenlorID = "n-x" + std::to_string(i);
      ASSERT_FALSE(more.Create(h()));
    }

    auto entry = NodeEntry("n-7", "g-7");
    std::vector<QuenlorNode> list(1);
    ASSERT_TRUE(::json::Decode(entry.dump(), list[0], nullptr));
    list[0].ClusterID = dest.ID;
    NewNodeCtrl(*ctx).initializeDBNodesAndStorages(list, dest.ID);
    // The store call only starts the initialisation, so the rows and the call log are settled only
    // once the tasks have ended.
    WaitClusterTasks();

    ASSERT_EQ(Nodes(dest.ID).size(), 1u);  // the node is stored in the destination in every case
    auto [row, err] = db::GetCluster(h(), old.ID);
    // A failed read of the old cluster stands for its deletion. Its nodes must share its fate:
    // both gone or both still there.
    EXPECT_EQ(static_cast<bool>(err), c.deleted);
    EXPECT_EQ(Nodes(old.ID).empty(), c.deleted);
    EXPECT_EQ(sim().Calls("api/nodes/n-7/initialise").size(), c.deleted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace models
