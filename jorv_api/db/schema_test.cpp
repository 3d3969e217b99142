// The migration of all tables against a real MariaDB: an empty database, a second start, and a
// database made by an older server (narrow columns, the 3-byte utf8, a missing column and index)
// that must stay readable.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "db/all_tables.hpp"
#include "db/db_test_fixture.hpp"

namespace db {
namespace {

struct ExpectedColumn {
  const char* table;
  const char* column;
  const char* type;
  const char* index;
  bool unique;
};

#include "db/schema_expected.inc"

// Columns stored wider than the record definitions say, because their values do not fit:
// byte and memory sizes pass 32 bits, descriptions and error texts pass their varchar.
const std::map<std::pair<std::string, std::string>, std::string> kWidened = {
    {{"images", "filesize"}, "bigint(20)"},
    {{"nodes", "total_memory"}, "bigint(20) unsigned"},
    {{"nodes", "available_memory"}, "bigint(20) unsigned"},
    {{"nodes", "committed_memory"}, "bigint(20) unsigned"},
    {{"nodes", "virtual_memory"}, "bigint(20)"},
    {{"resource_groups", "avail_memory"}, "bigint(20)"},
    {{"resource_groups", "total_memory"}, "bigint(20)"},
    {{"alerts", "description"}, "text"},
    {{"tessik_messages", "description"}, "text"},
    {{"networks", "description"}, "text"},
    {{"resource_groups", "description"}, "text"},
    {{"templates", "reason_for_failure"}, "text"},
    {{"scheduled_snapshots", "error_message"}, "text"},
    {{"tessik_messages", "error_message"}, "text"},
    {{"repos", "token"}, "text"},  // sealed tokens pass 255 characters
};

struct LiveColumn {
  std::string type;
  std::string collation;
};

struct Live {
  std::vector<std::string> tables;  // in no order
  std::map<std::string, std::vector<std::pair<std::string, LiveColumn>>> columns;  // by position
  std::set<std::tuple<std::string, std::string, std::string>> indexes;            // table, index, column
  std::set<std::pair<std::string, std::string>> unique;                           // table, column
  std::map<std::string, std::string> table_collation;
};

class Schema : public testing::DBTest {
 protected:
  Live Read() {
    Live l;
    auto q = [&](const char* stmt, const std::function<void(const sql::Row&)>& fn) {
      base::Error e = DBHandle.Query(stmt, {}, fn);
      EXPECT_FALSE(e) << e.Text();
    };
    q("SELECT TABLE_NAME, TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()",
      [&](const sql::Row& r) {
        l.tables.push_back(r.String(0));
        l.table_collation[r.String(0)] = r.String(1);
      });
    q("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, COALESCE(COLLATION_NAME, '') FROM "
      "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION",
      [&](const sql::Row& r) { l.columns[r.String(0)].push_back({r.String(1), {r.String(2), r.String(3)}}); });
    q("SELECT TABLE_NAME, INDEX_NAME, COLUMN_NAME, NON_UNIQUE FROM information_schema.STATISTICS WHERE "
      "TABLE_SCHEMA = DATABASE()",
      [&](const sql::Row& r) {
        l.indexes.insert({r.String(0), r.String(1), r.String(2)});
        if (r.Int(3) == 0 && r.String(1) != "PRIMARY") l.unique.insert({r.String(0), r.String(2)});
      });
    return l;
  }

  // Compares the live schema with the expected one, column by column in order.
  void ExpectSchema(const Live& l, bool new_tables) {
    std::set<std::string> tables(l.tables.begin(), l.tables.end());
    EXPECT_EQ(tables.size(), 52u);
    std::map<std::string, size_t> pos;
    for (const auto& c : kExpectedColumns) {
      SCOPED_TRACE(std::string(c.table) + "." + c.column);
      ASSERT_TRUE(tables.count(c.table));
      const auto& cols = l.columns.at(c.table);
      size_t& p = pos[c.table];
      ASSERT_LT(p, cols.size());
      // New tables have the columns in the record's order; old ones get new columns at the end.
      if (new_tables) EXPECT_EQ(cols[p].first, c.column);
      auto it = std::find_if(cols.begin(), cols.end(), [&](const auto& x) { return x.first == c.column; });
      ASSERT_NE(it, cols.end());
      ++p;
      auto w = kWidened.find({c.table, c.column});
      std::string want = w != kWidened.end() ? w->second : c.type;
      EXPECT_EQ(it->second.type, want);
      if (!it->second.collation.empty()) EXPECT_EQ(it->second.collation.rfind("utf8mb4", 0), 0u);
      if (*c.index) EXPECT_TRUE(l.indexes.count({c.table, c.index, c.column})) << c.index;
      EXPECT_EQ(l.unique.count({c.table, c.column}) == 1, c.unique);
      if (std::string(c.column) == "id")
        EXPECT_TRUE(l.indexes.count({c.table, "PRIMARY", "id"}));
    }
    for (const auto& [t, cols] : l.columns) EXPECT_EQ(cols.size(), pos[t]) << t << ": extra columns";
    for (const auto& [t, coll] : l.table_collation) EXPECT_EQ(coll.rfind("utf8mb4", 0), 0u) << t;
  }

  size_t ChangesOfAnotherStart() {
    sql::MigrateReport rep;
    base::Error e = sql::Migrate(DBHandle, AllTables(), &rep);
    EXPECT_FALSE(e) << e.Text();
    return rep.statements.size();
  }
};

TEST_F(Schema, AllTablesInOrder) {
  const auto& all = AllTables();
  ASSERT_EQ(all.size(), std::size(kTableOrder));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->name, kTableOrder[i].second) << i;
    // The table name follows from the record name, but for the one record that names its own.
    if (all[i]->name != "vdisks") EXPECT_EQ(sql::TableName(kTableOrder[i].first), all[i]->name);
  }
}

TEST_F(Schema, EmptyDatabaseGetsEveryTableAndASecondStartChangesNothing) {
  ExpectSchema(Read(), true);
  EXPECT_EQ(ChangesOfAnotherStart(), 0u);
}

TEST_F(Schema, OlderDatabaseIsExtendedAndStaysReadable) {
  // Rebuild every table as an older server made it: the types of the record definitions before
  // widening, the 3-byte utf8, and without the clusters' "pending_approval" column and the
  // users' e-mail index.
  for (auto it = std::rbegin(kTableOrder); it != std::rend(kTableOrder); ++it)
    Exec(std::string("DROP TABLE `") + it->second + "`");
  std::map<std::string, std::string> defs;
  for (const auto& c : kExpectedColumns) {
    std::string& d = defs[c.table];
    if (std::string(c.table) == "clusters" && std::string(c.column) == "pending_approval") continue;
    d += d.empty() ? "" : ",";
    std::string type = c.type == std::string("longtext") ? "json" : c.type;
    d += std::string("`") + c.column + "` " + type;
    if (std::string(c.column) == "id") d += " AUTO_INCREMENT PRIMARY KEY";
    if (c.unique) d += " UNIQUE";
    if (*c.index && std::string(c.table) != "users") d += std::string(", INDEX `") + c.index + "` (`" + c.column + "`)";
  }
  for (const auto& [t, d] : defs) Exec("CREATE TABLE `" + t + "` (" + d + ") DEFAULT CHARSET=utf8mb3");
  Exec("INSERT INTO `clusters` (`name`, `status`, `port`, `created_at`) VALUES ('old', 'enabled', 7001, NOW())");
  Exec("INSERT INTO `users` (`username`, `email`, `role`) VALUES ('ann', 'ann@example.com', 'admin')");
  Exec("INSERT INTO `alerts` (`description`, `level`) VALUES ('an old alert', 'Warning')");

  ASSERT_FALSE(MigrateAll(DBHandle));
  ExpectSchema(Read(), false);
  EXPECT_EQ(ChangesOfAnotherStart(), 0u);

  auto [c, e1] = GetClusterByPort(h(), 7001);
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(c.Name, "old");
  EXPECT_FALSE(c.PendingApproval);
  auto [u, e2] = GetUserByEmail(h(), "ann@example.com");
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(u.Username, "ann");
  // What did not fit before fits now: 4-byte characters, long descriptions, 64-bit sizes.
  Alert a;
  a.Description = std::string(3000, 'd') + " \xF0\x9F\x94\xA5";
  ASSERT_FALSE(a.Create(h()));
  auto [alerts, e3] = GetAllAlerts(h());
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].Description, "an old alert");
  EXPECT_EQ(alerts[1].Description, a.Description);
  Image img;
  img.Filesize = 6LL << 30;
  ASSERT_FALSE(img.Update(h()));
  auto [back, e4] = GetImageByIDAndClusterID(h(), img.ID, 0);
  ASSERT_FALSE(e4);
  EXPECT_EQ(back.Filesize, 6LL << 30);
}

TEST_F(Schema, DatabaseDownAtStartIsMigratedOnceItAnswers) {
  auto& srv = sql::testing::MariaDBServer::Shared();
  std::string err;
  ASSERT_TRUE(srv.ResetDatabase("jorv2", &err)) << err;
  DBHandle.Close();
  srv.Stop();
  StartWith(srv.Options("jorv2"));  // logged, the start goes on
  ASSERT_TRUE(srv.Restart(&err)) << err;
  auto [users, e] = GetUsers(h());
  ASSERT_FALSE(e) << e.Text();
  EXPECT_TRUE(users.empty());
  ExpectSchema(Read(), true);
}

}  // namespace
}  // namespace db
