/*
 * Tests models::HasPermissionAtRG against roles and pairs stored in the test database, before and
 * after a role is enabled and a pair is deleted.
 */
#include "models/accounts/permissions.hpp"

#include "db/db_test_fixture.hpp"
#include "db/accounts/permissions.hpp"
#include "db/accounts/role.hpp"

namespace {

// Helpers that store one role or one pair and fail the test when the write returns an error.
class AccessCheck : public db::testing::DBTest {
 protected:
  uint32_t role(const std::string& name, const std::string& status) {
    db::Role r;
    r.Name = name;
    r.Status = status;
    EXPECT_FALSE(r.Create(h()));
    return r.ID;
  }
  void pair(uint32_t roleID, uint32_t rg) {
    db::Permissions p;
    p.RoleID = roleID;
    p.ResourceGroupID = rg;
    EXPECT_FALSE(p.Create(h()));
  }
};

TEST_F(AccessCheck, AdminAlwaysOthersByTheirPairsWhileEnabled) {
  uint32_t ops = role("ops", "enabled");
  uint32_t off = role("off", "disabled");
  pair(ops, 7);
  pair(off, 7);
  // Groups 7, 8 and 999 are bare numbers here: the check compares IDs in the pairs and looks up no
  // group.
  struct Case {
    std::string role;
    uint32_t rg;
    bool allowed;
  } cases[] = {{"admin", 7, true},  {"admin", 999, true}, {"ops", 7, true},   {"ops", 8, false},
               {"off", 7, false},   {"ghost", 7, false},  {"", 7, false},      {"<nil>", 7, false}};
  for (const auto& c : cases) EXPECT_EQ(models::HasPermissionAtRG(c.role, c.rg), c.allowed) << c.role << " " << c.rg;

  // Enabling the role brings its pairs back into force; deleting the pair ends the access.
  Exec("UPDATE roles SET status='enabled' WHERE name='off'");
  EXPECT_TRUE(models::HasPermissionAtRG("off", 7));
  // Setting deleted_at is enough to take the pair out of force.
  Exec("UPDATE permissions SET deleted_at=NOW() WHERE role_id=" + std::to_string(ops));
  EXPECT_FALSE(models::HasPermissionAtRG("ops", 7));
}

}  // namespace
