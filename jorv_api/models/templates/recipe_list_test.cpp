/*
 * Runs the list parser on literal JSON texts and checks the kept fields, the count of ignored
 * entries, the refusals with part of their messages, and very deep nesting.
 */
#include "models/templates/recipe_list.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using models::ParseRecipeList;

// The decoys sit at other depths than the real keys: a "recipes" inside "other", and "name" keys
// inside "extra", none of which may reach the result.
TEST(RecipeList, KeepsTheEntriesKeysAsTheSyncReadsThem) {
  auto r = ParseRecipeList(R"({"other": {"recipes": 5}, "recipes": [
      {"name": "Web", "recipe_prefix": "web_1", "version": "2", "description": "d", "category": "c", "hide": true,
       "extra": {"name": "inner", "deep": [[{"name": "x"}]]}},
      {"name": 7, "recipe_prefix": ["p"], "hide": "yes", "version": null},
      3, "text", null,
      {"name": "first", "name": "last", "hide": true, "hide": 1}
    ]})",
                          10);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.entries.size(), 3u);
  const auto& w = r.value.entries[0];
  EXPECT_EQ((std::vector<std::string>{w.name, w.prefix, w.version, w.description, w.category}),
            (std::vector<std::string>{"Web", "web_1", "2", "d", "c"}));
  EXPECT_TRUE(w.hide);
  // Keys of the wrong kind read as absent; a repeated key counts as its last occurrence.
  const auto& odd = r.value.entries[1];
  EXPECT_EQ(odd.name + odd.prefix + odd.version, "");
  EXPECT_FALSE(odd.hide);
  EXPECT_EQ(r.value.entries[2].name, "last");
  EXPECT_FALSE(r.value.entries[2].hide);
  // The number, the string and the null between the objects.
  EXPECT_EQ(r.value.ignored, 3u);
}

// Covers a wrong shape, broken JSON and too many entries. The text after the closing brace and the
// byte \xff, which is not valid UTF-8, are refused by the JSON parser although the list before or
// around them has the right shape.
TEST(RecipeList, RefusesWhatIsNotABoundedList) {
  struct Case {
    const char* text;
    size_t max;
    const char* error;  // a part of the error's text
  } cases[] = {
      {"", 10, "recipes.json:"},
      {"[]", 10, "not a JSON object"},
      {"{}", 10, "\"recipes\" is not a list"},
      {R"({"recipes": {}})", 10, "\"recipes\" is not a list"},
      {R"({"recipes": [], "recipes": 1})", 10, "\"recipes\" is not a list"},
      {R"({"recipes": [{}]} trailing)", 10, "recipes.json:"},
      {R"({"recipes": [{"name": "a"})", 10, "recipes.json:"},
      {R"({"recipes": [{}, 1, {}]})", 2, "more than 2 entries"},
      {"{\"recipes\": [{\"name\": \"\xff\"}]}", 10, "recipes.json:"},
  };
  for (const auto& c : cases) {
    auto r = ParseRecipeList(c.text, c.max);
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_NE(r.err.Text().find(c.error), std::string::npos) << c.text << " -> " << r.err.Text();
  }
  // At the bound, and a later "recipes" replacing an earlier one.
  EXPECT_EQ(ParseRecipeList(R"({"recipes": [{}, {}]})", 2).value.entries.size(), 2u);
  // The opposite order of the case above: the first "recipes" is no array, the last one is, so the
  // list is accepted.
  auto r = ParseRecipeList(R"({"recipes": 1, "recipes": [{"name": "b"}]})", 2);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.entries.at(0).name, "b");
}

// The reader keeps only a depth counter for the 200000 open arrays, and the parser holds its
// nesting on the heap, so the call stack does not grow with the input. The entry's name must
// survive the skipped value.
TEST(RecipeList, DeepNestingIsReadWithoutRecursion) {
  std::string deep = R"({"recipes": [{"name": "n", "x": )" + std::string(200000, '[') + std::string(200000, ']') + "}]}";
  auto r = ParseRecipeList(deep, 10);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.entries.at(0).name, "n");
}

}  // namespace
