// Test fixture of the record tests: a fresh database "jorv2" on the private test server,
// migrated, behind the shared handle.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "db/db.hpp"
#include "sql/testing/mariadb_server.hpp"

namespace db::testing {

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& srv = sql::testing::MariaDBServer::Shared();
    std::string err;
    ASSERT_TRUE(srv.ResetDatabase("jorv2", &err)) << err;
    DBHandle.Close();
    if (base::Error e = DBHandle.Open(srv.Options("jorv2"))) FAIL() << e.Text();
    base::Error merr = MigrateAll(DBHandle);
    ASSERT_FALSE(merr) << merr.Text();
  }
  Handle& h() { return DBHandle; }
  // Runs a statement that the record layer has no function for (fixtures, checks).
  void Exec(const std::string& stmt) {
    base::Error e = DBHandle.Exec(stmt);
    ASSERT_FALSE(e) << stmt << ": " << e.Text();
  }
};

// One lookup of a table of cases: the IDs it found (in order) and its error text.
struct Found {
  std::vector<uint32_t> ids;
  std::string err;
};

template <class R>
Found One(const base::Result<R>& r) {
  if (r.err) return {{}, r.err.Text()};
  return {{r.value.ID}, ""};
}
template <class R>
Found Many(const base::Result<std::vector<R>>& r) {
  Found f;
  for (const auto& x : r.value) f.ids.push_back(x.ID);
  f.err = r.err ? r.err.Text() : "";
  return f;
}
// The same with the IDs sorted, for lists in the server's order.
template <class R>
Found Set(const base::Result<std::vector<R>>& r) {
  Found f = Many(r);
  std::sort(f.ids.begin(), f.ids.end());
  return f;
}

struct Case {
  const char* name;
  Found got;
  std::vector<uint32_t> want;
  std::string err = "";
};

inline void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.ids, c.want) << c.name;
    EXPECT_EQ(c.got.err, c.err) << c.name;
  }
}

// Stores a record through its full save (mirrors insert that way) and returns it.
template <class R>
R Saved(R r) {
  auto res = r.Update(DBHandle);
  if constexpr (std::is_same_v<decltype(res), base::Error>) {
    EXPECT_FALSE(res) << res.Text();
  } else {
    EXPECT_FALSE(res.err) << res.err.Text();
  }
  EXPECT_NE(r.ID, 0u);
  return r;
}

// The IDs of a list, in order, for compact comparisons.
template <class R>
std::vector<uint32_t> IDs(const std::vector<R>& rows) {
  std::vector<uint32_t> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

}  // namespace db::testing
