// Users, roles and role permissions against a real MariaDB.
#include <gtest/gtest.h>

#include <thread>

#include "db/db_test_fixture.hpp"
#include "db/accounts/permissions.hpp"
#include "db/accounts/role.hpp"
#include "db/accounts/user.hpp"

namespace db {
namespace {

using testing::IDs;

// Adds to the database fixture a way to store users with just the fields the lookups filter on.
// The tests then compare the IDs of the records handed back here with the IDs the queries return.
class AccountRecords : public testing::DBTest {
 protected:
  // The returned record carries the ID that Create filled in. The check is an EXPECT because
  // gtest's ASSERT macros work only in functions that return void.
  User AddUser(const std::string& name, const std::string& role, bool super = false) {
    User u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.Role = role;
    u.IsSuperAdmin = super;
    EXPECT_FALSE(u.Create(h()));
    return u;
  }
};

TEST_F(AccountRecords, UserLookupsHideSoftDeletedRowsAndKeepOrder) {
  User a = AddUser("alice", "admin", true);
  // The wait is longer than a second, so alice's time differs even if times are kept in whole
  // seconds. The users after her may share a time, and so only her place in the two full lists is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // distinct created_at
  User b = AddUser("bob", "ops");
  User c = AddUser("carol", "");
  User d = AddUser("dave", "ops");
  // Dave has bob's role, so "by role" below gives bob alone only if the query leaves out
  // soft-deleted rows.
  ASSERT_FALSE(d.Delete(h()));

  // The queries run while this array is built, before the loop starts. `ordered` asks for an exact
  // comparison; without it an empty `want` means that only success is checked.
  struct Case {
    const char* name;
    base::Result<std::vector<User>> got;
    std::vector<uint32_t> want;
    bool ordered;
  } cases[] = {
      {"by role", GetUsersByRole(h(), "ops"), {b.ID}, true},
      {"by no role", GetUsersByNoRole(h(), "admin"), {b.ID, c.ID}, false},
      {"by missing role", GetUsersByRole(h(), "nobody"), {}, true},
      {"descending", GetUsers(h()), {}, false},
      {"ascending", GetUsersAscending(h()), {}, false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.got.err) << k.got.err.Text();
    auto ids = IDs(k.got.value);
    if (!k.ordered) {
      if (k.want.empty()) continue;
      // `want` lists IDs in ascending order, so an unordered result is sorted to match. For "by no
      // role" that is bob and carol: her empty role also counts as not being "admin".
      std::sort(ids.begin(), ids.end());
    }
    EXPECT_EQ(ids, k.want);
  }
  // Newest first puts alice (a second older) last; oldest first puts her first.
  auto [desc, e1] = GetUsers(h());
  // Four users were stored and dave was deleted, which leaves three.
  ASSERT_EQ(desc.size(), 3u);
  EXPECT_EQ(desc.back().ID, a.ID);
  auto [asc, e2] = GetUsersAscending(h());
  ASSERT_EQ(asc.size(), 3u);
  EXPECT_EQ(asc.front().ID, a.ID);

  auto [sa, e3] = GetSuperAdminUser(h());
  ASSERT_FALSE(e3);
  EXPECT_EQ(sa.Username, "alice");

  auto [gone, e4] = GetUserByUsername(h(), "dave");
  EXPECT_EQ(e4.Text(), "DB: Could not find users: record not found");
  // A failed lookup still returns a record, a default one, whose ID is 0.
  EXPECT_EQ(gone.ID, 0u);
  // The name of a deleted user may be taken again.
  User d2 = AddUser("dave", "ops");
  auto [again, e5] = GetUserByUsername(h(), "dave");
  ASSERT_FALSE(e5);
  // Two rows now bear the name "dave", and the lookup must pick the live one.
  EXPECT_EQ(again.ID, d2.ID);
  auto [byMail, e6] = GetUserByEmail(h(), "bob@example.com");
  ASSERT_FALSE(e6);
  EXPECT_EQ(byMail.ID, b.ID);
}

TEST_F(AccountRecords, ErrorWordings) {
  // Bob lacks the super admin flag, so the first lookup has a row to reject and does not merely
  // search an empty table.
  AddUser("bob", "ops");
  // This lookup alone says "user" where the other user lookups say "users", and the exact text is
  // pinned here.
  EXPECT_EQ(GetSuperAdminUser(h()).err.Text(), "DB: Could not find user: record not found");
  EXPECT_EQ(GetUser(h(), 999).err.Text(), "DB: Could not find users: record not found");
  EXPECT_EQ(GetRole(h(), 999).err.Text(), "DB: Could not find roles: record not found");
  EXPECT_EQ(GetRoleByName(h(), "x").err.Text(), "DB: Could not find roles: record not found");
  EXPECT_EQ(GetPermissionForResourceGroupAndRole(h(), 1, 2).err.Text(),
            "DB: Could not find permissions: record not found");
  EXPECT_TRUE(IsRecordNotFound(GetUser(h(), 999).err));

  // A write against a table that is gone reports the write wording with the server's cause.
  Exec("DROP TABLE users");
  User u;
  u.Username = "x";
  base::Error e = u.Create(h());
  // rfind with start 0 finds the text only at the very beginning, so this is a "starts with"
  // check. What follows the prefix comes from the server and is not compared in full.
  EXPECT_EQ(e.Text().rfind("DB: Could not create users: ", 0), 0u) << e.Text();
  EXPECT_NE(e.Text().find("users"), std::string::npos);
  EXPECT_FALSE(IsRecordNotFound(e));
}

TEST_F(AccountRecords, RoleUpdateIsAFullSaveAndPermissionPairs) {
  Role r;
  r.Name = "ops";
  r.Status = "enabled";
  r.NumberUsers = 3;
  ASSERT_FALSE(r.Create(h()));
  // Create stamps the time on the record itself, so it can be read here without fetching the row.
  // The comparison below also needs the stored time to read back exactly.
  const auto created = r.CreatedAt;

  // A full save writes also the fields the caller left empty, but keeps an empty CreatedAt.
  Role partial;
  partial.ID = r.ID;
  partial.Name = "ops";
  // The row goes from "enabled" to an empty status and from 3 users to 0, because `partial` left
  // both at their defaults.
  ASSERT_FALSE(partial.Update(h()));
  auto [back, e] = GetRole(h(), r.ID);
  ASSERT_FALSE(e);
  EXPECT_EQ(back.Status, "");
  EXPECT_EQ(back.NumberUsers, 0u);
  EXPECT_EQ(back.CreatedAt, created);

  Permissions p1, p2, p3;
  // p1 shares its role with p2 and its group with p3, so each filter has one row to leave out. No
  // role is created here for r.ID + 1; the pair is stored all the same.
  p1.RoleID = r.ID, p1.ResourceGroupID = 10;
  p2.RoleID = r.ID, p2.ResourceGroupID = 11;
  p3.RoleID = r.ID + 1, p3.ResourceGroupID = 10;
  for (auto* p : {&p1, &p2, &p3}) ASSERT_FALSE(p->Create(h()));

  auto [pair, e1] = GetPermissionForResourceGroupAndRole(h(), r.ID, 11);
  ASSERT_FALSE(e1);
  EXPECT_EQ(pair.ID, p2.ID);
  auto [perRG, e2] = GetPermissionsPerResourceGroup(h(), 10);
  EXPECT_EQ(perRG.size(), 2u);
  // This takes p1 and p3 and leaves p2 as the one pair in the lists below.
  ASSERT_FALSE(DeletePermissionsFromResourceGroup(h(), 10));
  ASSERT_FALSE(DeletePermissionsFromResourceGroup(h(), 77));  // none: still success
  EXPECT_TRUE(GetPermissionsPerResourceGroup(h(), 10).value.empty());
  EXPECT_EQ(IDs(GetPermissionsPerRole(h(), r.ID).value), std::vector<uint32_t>{p2.ID});
  EXPECT_EQ(IDs(GetPermissions(h()).value), std::vector<uint32_t>{p2.ID});
}

// Runs without the fixture, as names are parsed with no database.
TEST(RoleKinds, OnlyTheExactNameIsTheAdministrators) {
  struct Case {
    const char* name;
    RoleKind kind;
  } cases[] = {{"admin", RoleKind::Admin}, {"Admin", RoleKind::Other}, {"admin ", RoleKind::Other},
               {"", RoleKind::Other},      {"operators", RoleKind::Other}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRoleKind(c.name), c.kind) << c.name;
    Role r;
    r.Name = c.name;
    // The role's own answer must agree with the parser for the same name.
    EXPECT_EQ(r.IsAdmin(), c.kind == RoleKind::Admin) << c.name;
  }
  // The name written back is the one read.
  EXPECT_EQ(ParseRoleKind(AdminRole()), RoleKind::Admin);
  EXPECT_EQ(AdminRole(), "admin");
  // Other has no name of its own, so a custom role's name can't be recovered from its kind.
  EXPECT_EQ(RoleKindText(RoleKind::Other), "");
}

}  // namespace
}  // namespace db
