/*
 * Checks, by exact text, what json::Dump and json::Append write for structs that name their
 * members in a Fields template: renamed keys, nested structs, escaped strings, raw JSON and
 * members marked "-".
 */
#include "json/jsonfields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct Inner {
  int64_t N = 0;
  template <class V>
  void Fields(V& v) {
    v("N", N);
  }
};

// Fields kept out of JSON first, between others and last: no separator may be left behind.
struct Mixed {
  uint32_t Hidden = 1;
  std::string Name;
  std::string Secret;
  bool On = false;
  Inner Child;
  std::string_view View;
  json::Raw List;
  uint32_t Tail = 0;
  template <class V>
  void Fields(V& v) {
    v("Hidden", Hidden, {.json = "-"});
    v("Name", Name);
    v("Secret", Secret, {.json = "-"});
    v("On", On);
    v("Child", Child);
    v("View", View, {.json = "view"});
    v("List", List);
    v("Tail", Tail, {.json = "-"});
  }
};

// With its only member kept out, the object must still come out as a complete pair of braces.
struct AllHidden {
  int64_t A = 0;
  template <class V>
  void Fields(V& v) {
    v("A", A, {.json = "-"});
  }
};

TEST(RecordJson, FieldsKeptOutLeaveNoSeparatorAndRawTextIsWrittenAsItIs) {
  Mixed m;
  m.Name = "a\"b";
  m.On = true;
  m.Child.N = -3;
  m.View = "v\n";
  // The brackets and quotes here come out unescaped, while the quote in Name gains a backslash.
  m.List.json = R"(["x","y"])";
  EXPECT_EQ(json::Dump(m), R"({"name":"a\"b","on":true,"child":{"n":-3},"view":"v\n","list":["x","y"]})");
  // Appended after what the buffer holds, twice over.
  std::string two = "[";
  json::Append(two, Inner{1});
  two += ',';
  json::Append(two, Inner{2});
  EXPECT_EQ(two, R"([{"n":1},{"n":2})");
  EXPECT_EQ(json::Dump(AllHidden{}), "{}");
}

}  // namespace
