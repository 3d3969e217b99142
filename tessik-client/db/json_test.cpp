/*
 * Checks reading and writing of records through Element, whose fields cover the base model, texts
 * and an unsigned number.
 */
#include "db/json.hpp"

#include <gtest/gtest.h>

#include "db/records.hpp"

namespace db {
namespace {

TEST(RecordJson, KeysMatchWithoutRegardToCaseAndWrongTypesFail) {
  Element e;
  ASSERT_FALSE(FromJson(Json::parse(R"({"id": 4, "ELEMENT_NAME": "Dravik", "Plinth_ID": 9, "other": 1})"), e));
  EXPECT_EQ(e.ID, 4u);
  EXPECT_EQ(e.ElementName, "Dravik");
  EXPECT_EQ(e.PLINTHID, 9u);
  Json out = ToJson(e);
  EXPECT_EQ(out.dump(),
            R"({"ID":4,"CreatedAt":null,"UpdatedAt":null,"DeletedAt":null,"element_name":"Dravik","element_version":"","plinth_id":9})");
  // True means an error came back: a quoted number and a negative one are both refused for an
  // unsigned field.
  EXPECT_TRUE(FromJson(Json::parse(R"({"plinth_id": "9"})"), e));
  EXPECT_TRUE(FromJson(Json::parse(R"({"plinth_id": -1})"), e));
}

}  // namespace
}  // namespace db
