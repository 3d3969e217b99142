// Test fixture of the record tests: a fresh database "jorv2" on the private test server,
// migrated, behind the shared handle.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "models/db/db.hpp"
#include "sql/testing/mariadb_server.hpp"

namespace db::testing {

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& srv = sql::testing::MariaDBServer::Shared();
    std::string err;
    ASSERT_TRUE(srv.ResetDatabase("jorv2", &err)) << err;
    DBHandle.Close();
    if (sql::Error e = DBHandle.Open(srv.Options("jorv2"))) FAIL() << e.Text();
    utils::Error merr = MigrateAll(DBHandle);
    ASSERT_FALSE(merr) << merr.Text();
  }
  Handle& h() { return DBHandle; }
  // Runs a statement that the record layer has no function for (fixtures, checks).
  void Exec(const std::string& stmt) {
    sql::Error e = DBHandle.Exec(stmt);
    ASSERT_FALSE(e) << stmt << ": " << e.Text();
  }
};

// The IDs of a list, in order, for compact comparisons.
template <class R>
std::vector<uint32_t> IDs(const std::vector<R>& rows) {
  std::vector<uint32_t> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

}  // namespace db::testing
