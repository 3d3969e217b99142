/*
 * Checks the user rules without a database: which e-mails and phones pass, how a stored row looks
 * once served, and which request bodies decode. Rows go through serializeUser and then the JSON
 * writer; bodies come back through json::FromBody into the same User type.
 */
#include "models/accounts/users.hpp"

#include "json/jsonfields.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UserRules, EmailPattern) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"a@b.co", true},         {"first.last+tag@sub.example.org", true},
               {"a_b%c-d@x-y.io", true}, {"a@b", false},
               {"a@b.c", false},         {"@b.co", false},
               {"a@.co", false},         {"a@b.c0", false},
               {"a b@c.de", false},      {"a@@b.de", false},
               {"a@b.de.", false},       {"ä@b.de", false},
               {"", false},              {"a@-.de", true}};
  for (const auto& c : cases) EXPECT_EQ(models::IsValidEmail(c.text), c.ok) << c.text;
}

// Without a plus, 8 to 10 digits pass; with one, 10 and 12 digits pass and 14 do not.
TEST(UserRules, PhonePattern) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"12345678", true},     {"1234567890", true}, {"1234567", false},
               {"12345678901", false}, {"+4912345678", true}, {"+491234567890", true},
               {"+49123456789012", false}, {"+4", false},     {"+ab12345678", false},
               {"1234-5678", false}};
  for (const auto& c : cases) EXPECT_EQ(models::IsValidPhone(c.text), c.ok) << c.text;
}

TEST(UserRecord, ServedFormAndPageAccess) {
  db::User row;
  row.ID = 3;
  row.Username = "alice";
  row.Password = "$2b$10$hash";
  row.Role = "Admin";
  auto s = models::serializeUser(row);
  // ordered_json keeps the keys as written, which the order check at the end depends on.
  auto j = nlohmann::ordered_json::parse(json::Dump(s));
  EXPECT_EQ(j["password"], "");
  EXPECT_EQ(j["RequestID"], "");
  EXPECT_EQ(j["page_access"].size(), 15u);
  row.Role = "";
  auto pages = models::serializeUser(row).PageAccess;
  // Stops here on a shorter list, before the indexing below could run past its end.
  ASSERT_EQ(pages.size(), 10u);
  EXPECT_EQ(pages[2], "App Library");
  EXPECT_EQ(pages[3], "Resource Groups");
  std::string keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "id,username,password,email,role,company,phone,birthday,page_access,is_super_admin,"
                  "has_changed_credentials,token,RequestID,");
}

// Parsing and dumping again keeps the key order, so a difference comes from how values are written
// or spaced.
TEST(UserRecord, DirectJsonEqualsTheTree) {
  db::User row;
  row.ID = 42;
  row.Username = "quote\" back\\ nl\n tab\t ctl\x01 del\x7f \xc3\xa4";
  row.Email = "a@b.co";
  row.Role = "admin";
  row.Phone = "</script>";
  row.IsSuperAdmin = true;
  row.Token = "t.k.n";
  for (const auto& r : {std::string("admin"), std::string("")}) {
    row.Role = r;
    models::User u = models::serializeUser(row);
    std::string direct;
    json::Append(direct, u);
    // The writer escapes as the JSON library does.
    EXPECT_EQ(direct, nlohmann::ordered_json::parse(direct).dump());
  }
}

TEST(UserRecord, BodyDecoding) {
  std::string why;
  auto u = json::FromBody<models::User>(R"({"USERNAME":"bob","username":"alice","Email":"a@b.co","extra":1})", &why);
  ASSERT_TRUE(u.has_value()) << why;
  EXPECT_EQ(u->Username, "alice");  // the exact key wins
  EXPECT_EQ(u->Email, "a@b.co");
  EXPECT_TRUE(json::FromBody<models::User>("null", &why).has_value());
  // Empty text, a non-object, a cut-off object, wrong types and a negative number for an unsigned
  // field.
  for (const char* bad : {"", "[]", "{", R"({"username":5})", R"({"is_super_admin":"yes"})", R"({"id":-1})"}) {
    EXPECT_FALSE(json::FromBody<models::User>(bad, &why).has_value()) << bad;
  }
}

}  // namespace
