/*
 * Tests the core functions at three levels: reading the number in a core ID, the two live queries
 * to the controller, and the pull that mirrors reported cores into the database. A simulator
 * answers as the controller: a test sets its state, calls the function with the simulator's port
 * or a stored cluster, and then looks at the result, the calls received or the rows. Faults set on
 * a path show which error text each kind of failure ends in.
 */
#include "models/clusters/cores.hpp"

#include <gtest/gtest.h>

#include "confs/confs.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"
#include "db/clusters/core.hpp"
#include "db/db.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "peer/testing/quenlor_sim.hpp"

namespace models {
namespace {

using Json = nlohmann::json;

// In "zkg_node_12_extra" the second underscore is at index 8 and the third at 11, so only "12" is
// parsed. An empty or non-numeric third part gives no number rather than 0, which would be a valid
// core number.
TEST(CoreNumberOf, ReadsTheThirdPart) {
  struct Case {
    const char* id;
    std::optional<int64_t> want;
  } cases[] = {{"zkg_node_3", 3}, {"zkg_node_12_extra", 12}, {"zkg_node", std::nullopt}, {"zkg", std::nullopt},
               {"zkg_node_", std::nullopt}, {"zkg_node_x", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(CoreNumberOf(c.id), c.want) << c.id;
}

// One record of the controller's report. The number field is 0 in all of them, so results that
// tell cores apart by number must take it from the ID; a group of 0 means the core is free.
Json core(const std::string& id, const std::string& node, const std::string& group, uint32_t rg) {
  return {{"id", id}, {"number", 0}, {"socket_id", "0"}, {"node_id", node}, {"zkgroup_id", group},
          {"resource_group_id", rg}};
}

// GoogleTest makes a new fixture object for each test, so the simulator's state and faults do not
// leak from one test to another.
class CoreQueries : public ::testing::Test {
 protected:
  void SetUp() override { peer::testing::UseSimCredentials(); }
  peer::testing::QuenlorSim sim;
  app::Context ctx{uxlog::RequestLog("req-1", "admin"), db::DBHandle, confs::Conf};
};

TEST_F(CoreQueries, CountsAResourceGroupsCoresPerNodeGroup) {
  Json cores = Json::array();
  for (int i = 0; i < 4; ++i) cores.push_back(core("a_n1_" + std::to_string(i), "n1", "zkg-1", 5));
  for (int i = 0; i < 2; ++i) cores.push_back(core("a_n2_" + std::to_string(i), "n2", "zkg-2", 5));
  // Belongs to group 6. GetCoresPerNodeFromRG counts whatever the answer lists without looking at
  // the group, so it is the path with group 5 that keeps this core out.
  cores.push_back(core("a_n2_9", "n2", "zkg-2", 6));
  sim.SetState({{"cores", cores}});
  auto [counts, err] = GetCoresPerNodeFromRG(ctx, sim.port, 5);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"zkg-1", 4}, {"zkg-2", 2}}));
  EXPECT_EQ(sim.Calls("api/resource_groups/5/cores").size(), 1u);

  // The two faults take different ways out: a body that is no list fails in decoding, while status
  // 500 comes back from the call as an error and is mapped to the general text.
  sim.Fault({{"kind", "not_json"}, {"path", "api/resource_groups/{id}/cores"}});
  EXPECT_EQ(GetCoresPerNodeFromRG(ctx, sim.port, 5).err.Text(), "Failed to unmarshal response");
  sim.Fault({{"kind", "error"}, {"path", "api/resource_groups/{id}/cores"}, {"status", 500}});
  EXPECT_EQ(GetCoresPerNodeFromRG(ctx, sim.port, 5).err.Text(), "Failed to retrieve cores from API");
}

TEST_F(CoreQueries, OffersTheNodesFreeCoresButTheExcluded) {
  sim.SetState({{"cores", Json::array({core("g_n1_0", "n1", "z", 0), core("g_n1_1", "n1", "z", 0),
                                       core("g_n1_2", "n1", "z", 0), core("g_n1_3", "n1", "z", 7),
                                       core("short_id", "n1", "z", 0), core("g_n2_2", "n2", "z", 0)})}});
  // The exclusions are compared with the number in the ID. Since the number field is 0 throughout,
  // comparing that field would have excluded g_n1_2 as well.
  auto [ids, err] = GetAvailableCores(ctx, sim.port, "n1", {0, 1});
  ASSERT_FALSE(err) << err.Text();
  // 0 and 1 excluded, 3 held by a resource group, "short_id" carries no number.
  EXPECT_EQ(ids, (std::vector<std::string>{"g_n1_2"}));
  sim.Fault({{"kind", "error"}, {"path", "api/nodes/{id}/cores"}, {"status", 404}});
  EXPECT_EQ(GetAvailableCores(ctx, sim.port, "n1", {}).err.Text(), "Failed to retrieve cores from API");
}

class CorePull : public peer::testing::ClusterSimTest {
 protected:
  // Keys the rows by the controller's core ID, so that a test can look up a core by the name it
  // reported.
  std::map<std::string, db::Core> Cores(uint32_t clusterID) {
    auto [rows, err] = db::GetCoresByClusterID(h(), clusterID);
    std::map<std::string, db::Core> out;
    for (auto& r : rows) out[r.QuenlorID] = r;
    return out;
  }
};

TEST_F(CorePull, MirrorsCoresWithThisClustersNodesAndGroupsAndWritesOnlyWhatChanged) {
  auto cl = StoredCluster("enabled");
  auto other = StoredCluster("enabled", "c2");
  db::Node n1, n2;
  n1.ClusterID = cl.ID, n1.QuenlorID = "n1";
  n2.ClusterID = other.ID, n2.QuenlorID = "n2";  // another cluster's node of the same name
  ASSERT_FALSE(n1.Create(h()));
  ASSERT_FALSE(n2.Create(h()));
  // Group 6 exists only under the other cluster, as node n2 does, so that core a_n2_0 refers to
  // owners its own cluster lacks.
  db::ResourceGroup rg, foreign;
  rg.ClusterID = cl.ID, rg.QuenlorID = 5;
  foreign.ClusterID = other.ID, foreign.QuenlorID = 6;
  ASSERT_FALSE(rg.Create(h()));
  ASSERT_FALSE(foreign.Create(h()));
  // The list names one core twice: it is one row.
  sim().SetState({{"cores", Json::array({core("a_n1_0", "n1", "z", 5), core("a_n1_1", "n1", "z", 0),
                                         core("a_n2_0", "n2", "z", 6), core("a_n1_0", "n1", "z", 5)})}});
  // The pull reads nodes and groups once, at the first core it fills in, so they must be stored
  // before this call.
  UpdateCoresForCluster(*ctx, cl);
  auto rows = Cores(cl.ID);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["a_n1_0"].NodeID, n1.ID);
  EXPECT_EQ(rows["a_n1_0"].ResourceGroupID, rg.ID);
  EXPECT_EQ(rows["a_n1_1"].NodeID, n1.ID);
  EXPECT_EQ(rows["a_n1_1"].ResourceGroupID, std::nullopt);
  // Owners are looked up within the core's own cluster: n2 and group 6 are not found there, and
  // the core is kept with both links null instead of being dropped.
  EXPECT_EQ(rows["a_n2_0"].NodeID, std::nullopt);
  EXPECT_EQ(rows["a_n2_0"].ResourceGroupID, std::nullopt);

  // An unchanged core is not written; a changed one is, and a core the list lacks goes.
  Exec("UPDATE cores SET updated_at = '2001-01-01 00:00:00'");
  // Against the first report a_n1_0 is the same, a_n1_1 has moved from free to group 5, and a_n2_0
  // is gone.
  sim().SetState({{"cores", Json::array({core("a_n1_0", "n1", "z", 5), core("a_n1_1", "n1", "z", 5)})}});
  UpdateCoresForCluster(*ctx, cl);
  rows = Cores(cl.ID);
  ASSERT_EQ(rows.size(), 2u);
  // A year ago lies between the 2001 stamp set above and a write made now. The fallback values are
  // chosen so that a missing stamp fails either check.
  const auto longAgo = sql::Now() - std::chrono::hours(24 * 365);
  EXPECT_LT(rows["a_n1_0"].UpdatedAt.value_or(sql::Now()), longAgo);
  EXPECT_GT(rows["a_n1_1"].UpdatedAt.value_or(sql::Time{}), longAgo);
  EXPECT_EQ(rows["a_n1_1"].ResourceGroupID, rg.ID);
}

}  // namespace
}  // namespace models
