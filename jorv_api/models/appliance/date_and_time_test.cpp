// The host's time settings: the NTP line of the time-sync file read and written on a table of
// files, server names, the zone folder walk and the date in the process's zone.
#include "models/appliance/date_and_time.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/localzone.hpp"
#include "os/test_folder.hpp"

namespace models {
namespace {

using Names = std::vector<std::string>;

TEST(NTPLine, ReadAndWriteOnATableOfFiles) {
  // Holds both commented keys, so a search that took "#FallbackNTP=" for the NTP line would show
  // up here.
  const std::string stock = "[Time]\n#NTP=\n#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n";
  struct Case {
    const char* what;
    std::string file;
    // nullopt means no active line, while an empty list means an active line without names; the
    // cases cover both.
    std::optional<Names> read;  // what GET answers before the write
    Names write;
    // The whole text, compared byte for byte, so lost line ends or changes to other lines fail
    // too. In the case "[Time]\n" the text splits into "[Time]" and an empty piece, and the added
    // third piece gives "[Time]\n\nNTP= a".
    std::string after;
  } cases[] = {
      {"stock file: the commented line becomes the setting", stock, std::nullopt, {"a.example", "10.0.0.1"},
       "[Time]\nNTP= a.example 10.0.0.1\n#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n"},
      {"FallbackNTP= is neither read nor replaced", "[Time]\nFallbackNTP=x y\nNTP=old\n", Names{"old"}, {"new"},
       "[Time]\nFallbackNTP=x y\nNTP= new\n"},
      {"only FallbackNTP: the line is added", "[Time]\nFallbackNTP=x", std::nullopt, {"n"},
       "[Time]\nFallbackNTP=x\nNTP= n"},
      {"active line wins over an earlier comment", "#NTP=c\nNTP=a  b\tc\n", Names{"a", "b", "c"}, {"d"},
       "#NTP=c\nNTP= d\n"},
      {"no final line end is kept so", "[Time]\nNTP=a", Names{"a"}, {"b", "c"}, "[Time]\nNTP= b c"},
      {"a file ending with a line end gets the line after it", "[Time]\n", std::nullopt, {"a"}, "[Time]\n\nNTP= a"},
      {"empty list: the line alone", "NTP=a b\n", Names{"a", "b"}, {}, "NTP=\n"},
      {"empty line names no server", "NTP=\n", Names{}, {"x"}, "NTP= x\n"},
      {"a commented line with a blank", "# NTP=a\n", std::nullopt, {"b"}, "NTP= b\n"},
      {"NTP= inside another key is no NTP line", "XNTP=a\n", std::nullopt, {"b"}, "XNTP=a\n\nNTP= b"},
      {"empty file", "", std::nullopt, {"a"}, "\nNTP= a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadNTPLine(c.file), c.read) << c.what;
    const std::string written = WriteNTPLine(c.file, c.write);
    EXPECT_EQ(written, c.after) << c.what;
    // Reads the written text back: the names must return unchanged and in order, and an empty list
    // must come back as an empty list, not nullopt.
    EXPECT_EQ(ReadNTPLine(written), c.write) << c.what;
  }
}

TEST(NTPLine, ServerNames) {
  for (const char* ok : {"pool.ntp.org", "ntp1", "a-b.c", "10.0.0.1", "::1", "fe80::1", "2001:db8::5"})
    EXPECT_TRUE(ValidNTPServer(ok)) << ok;
  // The name with a line end matters most: written as given, it would put a second NTP line into
  // the file. A blank would split one name into two when read back.
  for (const char* bad : {"", "a b", "a\nNTP=evil", "#x", "a=b", "-a.b", "a-.b", "a..b", ".a", "a.", "a_b", "1.2.3.4/8"})
    EXPECT_FALSE(ValidNTPServer(bad)) << bad;
  // The empty zone name is accepted, unlike an empty server name.
  for (const char* ok : {"UTC", "Europe/Paris", "America/Argentina/Buenos_Aires", "Etc/GMT+5", ""})
    EXPECT_TRUE(ValidZoneName(ok)) << ok;
  for (const char* bad : {"../etc/passwd", "/etc/x", "Europe/../x", "a b", "a;b", "a\n"}) EXPECT_FALSE(ValidZoneName(bad)) << bad;
}

// Expects "+VERSION" and "1file" to stay, since upper-casing leaves their first character alone,
// and "zone.tab", "posixrules" and "Europe/lower" to go.
TEST(ZoneFolder, WalkKeepsCapitalsInByteOrderDepthFirst) {
  os::testing::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path root = dir.path;
  for (const char* f : {"UTC", "Europe/Paris", "Europe/Berlin", "Europe/lower", "America/X/Y", "zone.tab", "posixrules",
                        "+VERSION", "1file"}) {
    fs::create_directories((root / f).parent_path());
    std::ofstream(root / f) << "x";
  }
  // The capital name inside must not appear either, because the walk does not enter a lower-case
  // folder.
  fs::create_directories(root / "lowerdir");
  std::ofstream(root / "lowerdir" / "Zone") << "x";
  // Following this link would list Berlin and Paris a second time under "Link"; it has to appear
  // once, as a plain name.
  fs::create_symlink(root / "Europe", root / "Link");
  std::vector<std::string> out;
  readFile(root.string(), "", out);
  // Byte order puts "+" before digits and digits before capitals, and a folder's contents stand
  // where the folder's own name sorts.
  EXPECT_EQ(out, (std::vector<std::string>{"+VERSION", "1file", "America/X/Y", "Europe/Berlin", "Europe/Paris", "Link",
                                           "UTC"}));
}

// The half-hour zones show that Offset is cut toward zero while the hour and minute stay exact:
// 12:00 UTC is 17:30 at +05:30 with offset 5, and 08:30 at -03:30 with offset -3, not -4.
TEST(DateAndTime, ReadInTheProcessZone) {
  struct Case {
    const char* zone;
    int64_t offset;
    const char* abbrev;
    uint32_t hour, minute;
  } cases[] = {
      {"Asia/Kolkata", 5, "IST", 17, 30},      // +05:30
      {"America/St_Johns", -3, "NST", 8, 30},  // -03:30 in January
      {"UTC", 0, "UTC", 12, 0},
  };
  for (const auto& c : cases) {
    auto [z, err] = base::localzone::Load(c.zone);
    // Ends the test if the zone cannot be loaded, before it is made current.
    ASSERT_FALSE(err);
    base::localzone::SetCurrent(z);
    VMTime v = TimeAt(1610712000);  // 2021-01-15 12:00:00 UTC
    EXPECT_EQ(v.Offset, c.offset) << c.zone;
    EXPECT_EQ(v.Timezone, c.abbrev) << c.zone;
    EXPECT_EQ(v.Hour, c.hour) << c.zone;
    EXPECT_EQ(v.Minute, c.minute) << c.zone;
    EXPECT_EQ(v.Day, 15u);
    EXPECT_EQ(v.Month, 1u);
    EXPECT_EQ(v.Year, 2021u);
  }
  // The zone belongs to the process, so the last case's zone must not stay set for tests that run
  // later.
  base::localzone::SetCurrent(nullptr);
}

}  // namespace
}  // namespace models
