/*
 * Runs infoCtrl against the fixture's database and checks both the returned results and the rows
 * left behind. The cases are a concurrent first request for the ID, a read broken by renaming a
 * column, and a second add under a taken name.
 */
#include "models/clusters/info.hpp"

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_fixture.hpp"
#include "db/clusters/info.hpp"

namespace {

class InfoTest : public db::testing::DBTest {
 protected:
  app::Context ctx{uxlog::RequestLog("req-info", "tester"), db::DBHandle, confs::Conf};
  models::infoCtrl Ctrl() { return models::infoCtrl(ctx); }
};

TEST_F(InfoTest, ServerIDIsMadeOnceAndKept) {
  // Sized before the threads start, so each writes its own element without a lock and nothing
  // reallocates.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      app::Context own(uxlog::RequestLog("req-" + std::to_string(i), "t"), db::DBHandle, confs::Conf);
      auto [id, err] = models::infoCtrl(own).GetJORVUUIDDB();
      EXPECT_FALSE(err) << err.Text();
      got[i] = id;
    });
  }
  for (auto& t : threads) t.join();
  // Equal IDs collapse in the set; a single differing or empty result would make the size 2.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << got[0];
  std::vector<db::Info> rows;
  ASSERT_FALSE(sql::Find(h(), rows, "`name` = ?", "", {std::string("UUID")}));
  EXPECT_EQ(rows.size(), 1u);
  // A later call must find the stored row instead of making another ID.
  EXPECT_EQ(Ctrl().GetJORVUUIDDB().value, got[0]);
}

// A read that fails otherwise than by finding no row must not make a second ID.
TEST_F(InfoTest, ReadFailureIsReturnedNotReplaced) {
  Exec("ALTER TABLE infos RENAME COLUMN value TO value_gone");
  auto [id, err] = Ctrl().GetJORVUUIDDB();
  ASSERT_TRUE(err);
  EXPECT_EQ(id, "");
  // This text would mean the call went past the failed read and tried to create a row.
  EXPECT_NE(err.Text(), "JORV UUID can not be created");
  EXPECT_EQ(err.Text().rfind("DB: Could not find info: ", 0), 0u) << err.Text();
  // The column gets its name back first, so that the Find below can read the table.
  Exec("ALTER TABLE infos RENAME COLUMN value_gone TO value");
  std::vector<db::Info> rows;
  ASSERT_FALSE(sql::Find(h(), rows, "", "", {}));
  EXPECT_TRUE(rows.empty());
}

TEST_F(InfoTest, ValuesAreAddedOnceAndNeverOverwritten) {
  EXPECT_EQ(Ctrl().GetInfoValue("domain").err.Text(), "No Value found for key: domain");
  EXPECT_FALSE(Ctrl().AddInfoValue("domain", "a.example"));
  EXPECT_EQ(Ctrl().AddInfoValue("domain", "b.example").Text(), "Key already exists: domain");
  EXPECT_EQ(Ctrl().GetInfoValue("domain").value, "a.example");
}

}  // namespace
