// The reads and writes that pulls from cluster controllers are built on: the finders by cluster
// and by (cluster, controller ID), and column-subset updates, against a real MariaDB.
#include <gtest/gtest.h>

#include "db/clusters/alert.hpp"
#include "db/db_test_fixture.hpp"
#include "db/storage/flavor.hpp"
#include "db/clusters/node.hpp"
#include "db/instances/instance.hpp"

namespace db {
namespace {

using namespace testing;

// A mirrored record whose controller ID is not QuenlorID.
struct Bay : sql::Model {
  static constexpr const char* kTable = "test_bays";
  uint32_t ClusterID = 0;
  std::string Serial;
  std::string QuenlorID;  // not the controller ID of this record: the finder must not use it
  static constexpr auto kControllerID = &Bay::Serial;
  template <class V>
  void Fields(V& v) {
    v("ClusterID", ClusterID);
    v("Serial", Serial);
    v("QuenlorID", QuenlorID);
  }
};

class MirroredRecords : public DBTest {
 protected:
  Node StoredNode(uint32_t cluster, const char* controllerID) {
    Node n;
    n.ClusterID = cluster, n.QuenlorID = controllerID;
    EXPECT_FALSE(n.Create(h()));
    return n;
  }
  int64_t Count(const std::string& table) {
    int64_t n = -1;
    base::Error e = DBHandle.Query("SELECT COUNT(*) FROM `" + table + "`", {}, [&](const sql::Row& r) { n = r.Int(0); });
    EXPECT_FALSE(e) << e.Text();
    return n;
  }
};

TEST_F(MirroredRecords, FindersByClusterAndControllerID) {
  Node a1 = StoredNode(1, "a"), b1 = StoredNode(1, "b"), a2 = StoredNode(2, "a"), c1 = StoredNode(1, "c");
  ASSERT_FALSE(c1.Delete(h()));
  Flavor f1, f2;
  f1.ClusterID = 1, f1.QuenlorID = 5;
  f2.ClusterID = 2, f2.QuenlorID = 5;
  f1 = Saved(f1), f2 = Saved(f2);
  const sql::TableSchema* bays[] = {&sql::SchemaOf<Bay>()};
  ASSERT_FALSE(sql::Migrate(h(), bays));
  Bay x, y;
  x.ClusterID = 1, x.Serial = "s-1", x.QuenlorID = "s-2";
  y.ClusterID = 1, y.Serial = "s-2", y.QuenlorID = "s-1";
  for (Bay* b : {&x, &y}) ASSERT_FALSE(sql::Create(h(), *b));

  Check({
      {"nodes of a cluster", Set(FindByCluster<Node>(h(), 1)), {a1.ID, b1.ID}},
      {"none in a cluster", Set(FindByCluster<Node>(h(), 9)), {}},
      {"node by text id", One(FindByClusterAndControllerID<Node>(h(), 2, "a")), {a2.ID}},
      {"same id, other cluster", One(FindByClusterAndControllerID<Node>(h(), 1, "a")), {a1.ID}},
      {"soft-deleted node", One(FindByClusterAndControllerID<Node>(h(), 1, "c")), {},
       "DB: Could not find nodes: record not found"},
      {"own wording", One(FindByClusterAndControllerID<Node>(h(), 3, "a", "node")), {},
       "DB: Could not find node: record not found"},
      {"flavor by numeric id", One(FindByClusterAndControllerID<Flavor>(h(), 2, 5)), {f2.ID}},
      {"flavors of a cluster", Set(FindByCluster<Flavor>(h(), 1)), {f1.ID}},
      {"named controller id", One(FindByClusterAndControllerID<Bay>(h(), 1, "s-1")), {x.ID}},
      // Text IDs are the controller's and compared as written, not under the collation.
      {"node id in other letter case", One(FindByClusterAndControllerID<Node>(h(), 1, "A")), {},
       "DB: Could not find nodes: record not found"},
      {"named id in other letter case", One(FindByClusterAndControllerID<Bay>(h(), 1, "S-1")), {},
       "DB: Could not find test_bays: record not found"},
      {"node finder in other letter case", One(GetNodeByQuenlorIDAndClusterID(h(), "B", 1)), {},
       "DB: Could not find node: record not found"},
      // The hand-written finders are the generic ones under their own words.
      {"node finder", One(GetNodeByQuenlorIDAndClusterID(h(), "b", 1)), {b1.ID}},
      {"flavor finder", One(GetFlavorByClusterIDAndQuenlorID(h(), 1, 5)), {f1.ID}},
      {"flavor list", Set(GetFlavorsByClusterID(h(), 2)), {f2.ID}},
  });
  EXPECT_EQ(sql::ColumnOf<ControllerIDMember<Bay>()>(), "serial");
  EXPECT_EQ(sql::ColumnOf<ControllerIDMember<Node>()>(), "quenlor_id");
}

// A read that fails is an error, never an empty answer that a pull would take as "nothing
// stored" (and then insert everything again, or delete what the controller still lists).
TEST_F(MirroredRecords, AFailedReadIsNeverAnEmptyAnswer) {
  StoredNode(1, "a");
  Alert al;
  al.ClusterID = 1, al.QuenlorID = 12;
  ASSERT_FALSE(al.Create(h()));
  EXPECT_EQ(FindMaximumQuenlorIDOfCluster(h(), 1).value, 12u);
  EXPECT_EQ(FindMaximumQuenlorIDOfCluster(h(), 2).value, 0u);
  EXPECT_FALSE(FindMaximumQuenlorIDOfCluster(h(), 2).err);

  Exec("DROP TABLE nodes");
  Exec("DROP TABLE alerts");
  auto list = FindByCluster<Node>(h(), 1);
  auto one = FindByClusterAndControllerID<Node>(h(), 1, "a");
  auto max = FindMaximumQuenlorIDOfCluster(h(), 1);
  for (const base::Error* e : {&list.err, &one.err, &max.err}) {
    ASSERT_TRUE(*e);
    EXPECT_FALSE(IsRecordNotFound(*e)) << e->Text();
    EXPECT_EQ(e->Text().rfind("DB: Could not find ", 0), 0u) << e->Text();
    EXPECT_NE(e->Text().find("doesn't exist"), std::string::npos) << e->Text();
  }
  EXPECT_TRUE(list.value.empty());
}

// A pull and a user's edit of the same row each write their own columns, so neither undoes the
// other even when both started from the same read.
TEST_F(MirroredRecords, SubsetUpdatesOfOneRowKeepEachOther) {
  Node stored = StoredNode(1, "a");
  Node userCopy = GetNodeByID(h(), stored.ID).value;
  Node pullCopy = userCopy;

  userCopy.IsReserved = true;
  ASSERT_FALSE(updateFields(h(), userCopy, "nodes", {"IsReserved"}));
  pullCopy.State = "ACTIVE", pullCopy.UsedCores = 6;
  ASSERT_FALSE(updateFields(h(), pullCopy, "nodes", {"State", "UsedCores"}));

  Node back = GetNodeByID(h(), stored.ID).value;
  EXPECT_TRUE(back.IsReserved);
  EXPECT_EQ(back.State, "ACTIVE");
  EXPECT_EQ(back.UsedCores, 6u);

  // A full save of the stale copy would have undone the edit; a removed row is not brought back.
  ASSERT_FALSE(stored.Delete(h()));
  base::Error err = updateFields(h(), pullCopy, "nodes", {"State"});
  EXPECT_EQ(err.Text(), "DB: Could not update nodes: record not found");
  EXPECT_TRUE(IsRecordNotFound(err));
  EXPECT_EQ(updateFields(h(), pullCopy, "nodes", {"state"}).Text(),
            "DB: Could not update nodes: sql: update of nodes: no field \"state\"");
  EXPECT_EQ(Count("nodes"), 1);
}

// The change check names exactly the fields that differ, for every kind of field a record holds,
// the first and the last among them.
TEST(ChangedFields, NamesTheFieldsThatDiffer) {
  struct Case {
    const char* what;
    void (*change)(Node&);
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing", [](Node&) {}, {}},
      {"a number", [](Node& n) { n.TotalCores = 9; }, {"TotalCores"}},
      {"a text", [](Node& n) { n.State = "DOWN"; }, {"State"}},
      {"a text of the same size", [](Node& n) { n.DKGroupID = "g-2"; }, {"DKGroupID"}},
      {"a flag", [](Node& n) { n.IsReserved = !n.IsReserved; }, {"IsReserved"}},
      {"the first and last", [](Node& n) { n.BladeID += 1, n.ContainsController = !n.ContainsController; },
       {"BladeID", "ContainsController"}},
  };
  Node base;
  base.ClusterID = 3, base.QuenlorID = "n-1", base.DKGroupID = "g-1", base.State = "ACTIVE", base.TotalCores = 8;
  for (const auto& c : cases) {
    Node after = base;
    c.change(after);
    EXPECT_EQ(ChangedFields(base, after), c.want) << c.what;
  }
  // An optional that is set to its type's empty value differs from one that is not set.
  Instance vm, set;
  set.CDROMImageID = 0, set.BootFromCDROM = false;
  EXPECT_EQ(ChangedFields(vm, set), (std::vector<std::string>{"CDROMImageID", "BootFromCDROM"}));
  EXPECT_EQ(ChangedFields(set, set), std::vector<std::string>{});
}

}  // namespace
}  // namespace db
