#include "db/json.hpp"

#include <gtest/gtest.h>

#include "db/records.hpp"

namespace db {
namespace {

TEST(RFC3339, ReadsOffsetsAndFractionsAndWritesThemBack) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto a = ParseRFC3339("2026-03-04T07:06:07+02:00");
  ASSERT_FALSE(a.err);
  EXPECT_EQ(FormatRFC3339(a.value), "2026-03-04T05:06:07Z");
  auto b = ParseRFC3339("2026-03-04T05:06:07.250Z");
  ASSERT_FALSE(b.err);
  EXPECT_EQ(FormatRFC3339(b.value), "2026-03-04T05:06:07.25Z");
  for (const char* bad : {"", "2026-03-04", "2026-03-04T05:06:07", "2026-13-04T05:06:07Z", "2026-03-04T05:06:07.Z",
                          // beyond what the clock holds
                          "4052-03-04T05:06:07Z", "1500-03-04T05:06:07Z"})
    EXPECT_TRUE(ParseRFC3339(bad).err) << bad;
}

TEST(RecordJson, KeysMatchWithoutRegardToCaseAndWrongTypesFail) {
  Element e;
  ASSERT_FALSE(FromJson(Json::parse(R"({"id": 4, "ELEMENT_NAME": "Dravik", "Plinth_ID": 9, "other": 1})"), e));
  EXPECT_EQ(e.ID, 4u);
  EXPECT_EQ(e.ElementName, "Dravik");
  EXPECT_EQ(e.PLINTHID, 9u);
  Json out = ToJson(e);
  EXPECT_EQ(out.dump(),
            R"({"ID":4,"CreatedAt":null,"UpdatedAt":null,"DeletedAt":null,"element_name":"Dravik","element_version":"","plinth_id":9})");
  EXPECT_TRUE(FromJson(Json::parse(R"({"plinth_id": "9"})"), e));
  EXPECT_TRUE(FromJson(Json::parse(R"({"plinth_id": -1})"), e));
}

}  // namespace
}  // namespace db
