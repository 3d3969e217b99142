// The fast decoding of list answers against the tree decoding it stands in for: every body gives
// the same verdict, the same error text and the same records both ways.
#include "peer/answer_decode.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "peer/controller_call.hpp"

namespace peer {
namespace {

// Met in two places of an Entry, as a list element in Disks and as the single record Main, so
// nested decoding is exercised both ways.
struct Disk {
  std::string ID;
  uint32_t SizeMB = 0;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("SizeMB", SizeMB, {.json = "size_mb"});
  }
};

// One field of every kind a controller's record has.
struct Entry {
  std::string ID;
  uint32_t Count = 0;
  int64_t Delta = 0;
  uint8_t Small = 0;
  int16_t Signed = 0;
  uint64_t Big = 0;
  bool On = false;
  double Ratio = 0;
  float Scale = 0;
  std::optional<uint32_t> Owner;
  std::vector<Disk> Disks;
  std::vector<std::string> Tags;
  Disk Main;
  std::string Hidden;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Count", Count, {.json = "count"});
    v("Delta", Delta, {.json = "delta"});
    v("Small", Small, {.json = "small"});
    v("Signed", Signed, {.json = "signed"});
    v("Big", Big, {.json = "big"});
    v("On", On, {.json = "on"});
    v("Ratio", Ratio, {.json = "ratio"});
    v("Scale", Scale, {.json = "scale"});
    v("Owner", Owner, {.json = "owner"});
    v("Disks", Disks, {.json = "Disks"});
    v("Tags", Tags, {.json = "tags"});
    v("Main", Main, {.json = "main"});
    // The key "-" marks a field that is not read: the full entry below carries "Hidden":"h", and
    // the field must still come out empty both ways.
    v("Hidden", Hidden, {.json = "-"});
  }
};

// HoldsTree is true for this type because of Extra, so the fast way declines it before it parses
// any text.
struct WithTree {
  std::string ID;
  nlohmann::json Extra;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Extra", Extra, {.json = "extra"});
  }
};

// The error text and the records are kept apart from ok, so that two ways that both fail must also
// fail with the same words.
struct Verdict {
  bool ok = false;
  std::string why, records;
};

// The verdict of one way of decoding (decode(out, why) -> ok), with the records it made as JSON.
template <class T, class Decode>
Verdict Judge(Decode decode) {
  Verdict v;
  std::vector<T> out;
  v.ok = decode(out, &v.why);
  // After a failure the list is not compared: only records of an accepted body count.
  if (v.ok) json::AppendList(v.records, out);
  return v;
}

template <class T>
Verdict Fast(std::string_view body) {
  // This is peer::DecodeList, the entry callers use, not answers::DecodeList: it gives a plain yes
  // or no also for bodies the fast way leaves open.
  return Judge<T>([&](std::vector<T>& out, std::string* why) { return DecodeList(body, out, why); });
}

template <class T>
Verdict Tree(std::string_view body) {
  return Judge<T>([&](std::vector<T>& out, std::string* why) { return DecodeListTree(body, out, why); });
}

void ExpectSame(std::string_view body) {
  // Each way fills a list of its own, so nothing one of them leaves behind can hide a difference
  // in the other.
  Verdict f = Fast<Entry>(body), t = Tree<Entry>(body);
  EXPECT_EQ(f.ok, t.ok) << body;
  EXPECT_EQ(f.why, t.why) << body;
  EXPECT_EQ(f.records, t.records) << body;
}

TEST(AnswerDecode, GivesTheTreesRecordsAndErrors) {
  // Two of the duplicate cases, traced: for Id "b" and iD "a" there is no exact id, and Id sorts
  // before iD in byte order ('I' is 73, 'i' is 105), so "b" wins whichever comes first. For Id
  // "one", ID "two", Id "three" the key ID sorts before Id ('D' is 68, 'd' is 100), so "two" wins
  // although it is not the last. Among the ranges, 4294967295 is the largest count and 4294967296
  // is one too many.
  const char* bodies[] = {
      // lists and what is not one
      "[]", " [ ] ", "[null]", "[{}]", "{}", "null", "1", "\"x\"", "true", "", "   ", "[", "[]]", "[] x", "[],",
      "[{},]", "[{\"id\":\"a\",}]", "\xEF\xBB\xBF[]", "/*c*/[]",
      // a full entry, and keys found without regard to letter case, duplicates and ignored keys
      "[{\"id\":\"n1\",\"count\":3,\"delta\":-4,\"small\":255,\"signed\":-32768,\"big\":18446744073709551615,"
      "\"on\":true,\"ratio\":0.1,\"scale\":1e-3,\"owner\":7,\"Disks\":[{\"id\":\"d\",\"size_mb\":9},null],"
      "\"tags\":[\"a\",null,\"b\"],\"main\":{\"ID\":\"m\"},\"Hidden\":\"h\",\"other\":[1,{\"x\":null}]}]",
      "[{\"ID\":\"upper\"}]", "[{\"Id\":\"b\",\"iD\":\"a\"}]", "[{\"iD\":\"a\",\"Id\":\"b\"}]",
      "[{\"id\":\"first\",\"id\":\"last\"}]", "[{\"ID\":\"x\",\"id\":\"exact\",\"Id\":\"y\"}]",
      "[{\"Id\":\"one\",\"ID\":\"two\",\"Id\":\"three\"}]", "[{\"COUNT\":1,\"count\":2}]",
      "[{\"id\":null,\"count\":null,\"main\":null,\"Disks\":null}]",
      // types and ranges
      "[{\"id\":1}]", "[{\"count\":-1}]", "[{\"count\":4294967296}]", "[{\"count\":4294967295}]",
      "[{\"count\":1.0}]", "[{\"count\":1e2}]", "[{\"count\":\"1\"}]", "[{\"count\":true}]", "[{\"small\":256}]",
      "[{\"signed\":32768}]", "[{\"signed\":-32769}]", "[{\"delta\":-9223372036854775808}]",
      "[{\"delta\":9223372036854775808}]", "[{\"big\":18446744073709551616}]", "[{\"big\":-0}]",
      "[{\"delta\":-0}]", "[{\"on\":1}]", "[{\"ratio\":\"x\"}]", "[{\"ratio\":12345678901234567890}]",
      "[{\"ratio\":-9223372036854775807}]", "[{\"scale\":16777217}]", "[{\"ratio\":1e400}]", "[{\"ratio\":1e-400}]",
      "[{\"ratio\":2.2250738585072011e-308}]", "[{\"ratio\":0.30000000000000004}]", "[{\"owner\":\"x\"}]",
      "[{\"Disks\":{}}]", "[{\"Disks\":[1]}]", "[{\"tags\":[1]}]", "[{\"main\":[]}]", "[1]", "[\"x\"]", "[[]]",
      // numbers the grammar refuses
      "[01]", "[-]", "[1.]", "[.5]", "[+1]", "[1e]", "[0x1]", "[NaN]", "[Infinity]", "[-01]",
      // strings: escapes, control characters, UTF-8
      "[{\"id\":\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"}]", "[{\"id\":\"\\u00e9\\u20AC\\ud83d\\ude00\"}]",
      "[{\"id\":\"\\ud800\"}]", "[{\"id\":\"\\udc00\"}]", "[{\"id\":\"\\ud800x\"}]", "[{\"id\":\"\\x\"}]",
      "[{\"id\":\"\\u12\"}]", "[{\"id\":\"a\tb\"}]", "[{\"id\":\"a\x7f\"}]", "[{\"id\":\"\xC3\xA9\"}]",
      "[{\"id\":\"\xC3\"}]", "[{\"id\":\"\xC0\x80\"}]", "[{\"id\":\"\xED\xA0\x80\"}]",
      "[{\"id\":\"\xF4\x90\x80\x80\"}]", "[{\"id\":\"\xF0\x9F\x98\x80\"}]", "[{\"id\":\"\xFF\"}]",
      "[{\"\xC3\xA9\":1}]", "[{\"id\":\"\\\\u\"}]"};
  // Each literal turns into a view that ends at its first NUL, which is why bodies with a NUL byte
  // are not in the array but are passed with a length of their own below.
  for (const char* b : bodies) ExpectSame(b);
  // A NUL byte in or after the text.
  ExpectSame(std::string_view("[]\0", 3));
  ExpectSame(std::string_view("[{\"id\":\"a\0\"}]", 12));
}

// Pins the three answers of answers::DecodeList: true, false and nullopt. The comparison above
// would also pass if the fast way declined every body, so here it must judge the plain ones
// itself.
TEST(AnswerDecode, TheFastWayJudgesPlainAnswersAndLeavesTheRest) {
  std::vector<Entry> out;
  std::string why;
  EXPECT_EQ(answers::DecodeList("[{\"id\":\"a\"}]", out, &why), std::optional<bool>(true));
  // An object parses well but is no list, so the fast way gives the verdict and the error text
  // itself.
  EXPECT_EQ(answers::DecodeList("{}", out, &why), std::optional<bool>(false));
  EXPECT_EQ(why, "json: cannot unmarshal object into a list");
  // The number is read as a signed -1, below the field's smallest value 0, and refused instead of
  // wrapping to 4294967295.
  EXPECT_EQ(answers::DecodeList("[{\"count\":-1}]", out, &why), std::optional<bool>(false));
  EXPECT_EQ(answers::DecodeList("[{\"id\":7}]", out, &why), std::optional<bool>(false));
  EXPECT_EQ(why, "json: cannot unmarshal number into field id of type string");
  // Three texts Parse declines: one cut short, one with a byte-order mark and one with a lone low
  // surrogate.
  for (const char* b : {"[", "\xEF\xBB\xBF[]", "[{\"id\":\"\\udc00\"}]"})
    EXPECT_EQ(answers::DecodeList(b, out, &why), std::nullopt) << b;
  std::vector<WithTree> held;
  // The text is as plain as the first one; the record type alone makes the fast way decline. The
  // call to peer::DecodeList after it shows that the same body is still decoded, through the tree.
  EXPECT_EQ(answers::DecodeList("[{\"id\":\"a\",\"extra\":{\"k\":1}}]", held, &why), std::nullopt);
  ASSERT_TRUE(DecodeList("[{\"id\":\"a\",\"extra\":{\"k\":1}}]", held, &why)) << why;
  EXPECT_EQ(held.at(0).Extra, nlohmann::json({{"k", 1}}));
}

// Answers with bytes changed, dropped and repeated at random (a fixed seed): whatever the
// mutation makes of the text, the two ways agree.
TEST(AnswerDecode, MutatedAnswersAgree) {
  // Holds every visible field but small, signed and scale, along with a null entry and an escape,
  // so that an edit can land in a number, a key, a string or the structure.
  const std::string seed =
      "[{\"id\":\"n-1\",\"count\":40,\"delta\":-2,\"big\":12,\"on\":false,\"ratio\":1.5e3,\"owner\":3,"
      "\"Disks\":[{\"id\":\"st-1\",\"size_mb\":100}],\"tags\":[\"x\\u00e9\"],\"main\":{\"id\":\"m\"}},null]";
  const std::string alphabet = "[]{}\",:0123456789.-+eE\\/u ntrfalsdD\xC3\xA9\xED\x80\xEF\xBB\xBF";
  // The standard fixes the sequence of mt19937, and plain remainders are taken from it instead of
  // a distribution, whose results differ between libraries; a failing round therefore repeats
  // everywhere.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string body = seed;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // The check for an empty body guards the remainder by its size below.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const size_t at = rng() % body.size();
      switch (rng() % 3) {
        case 0:
          body[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          // Removes one to three bytes; erase stops at the end of the text, so a position near the
          // end is fine.
          body.erase(at, 1 + rng() % 3);
          break;
        default:
          body.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
      }
    }
    ExpectSame(body);
    if (HasFailure()) return;  // one mutated body is enough to show a difference
  }
}

}  // namespace
}  // namespace peer
