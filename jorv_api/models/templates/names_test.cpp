/*
 * Pins down the name rules with tables of inputs and expected results: the suffix a clone is
 * offered, the date-time suffix, which names may be path components, and which repository names
 * and URLs are usable. The set of taken names is passed in as a function, so no database is
 * needed.
 */
#include <gtest/gtest.h>

#include <set>

#include "models/templates/templates.hpp"

namespace {

TEST(CloneNames, ProposalsFollowTheCopySuffixes) {
  struct Case {
    const char* name;
    std::set<std::string> taken;
    const char* want;
  };
  // Gaps are filled from the start: for "Web (21th copy)" with the first three suffixes taken, the
  // proposal is the 4th and not the 22nd.
  const Case cases[] = {
      {"Web", {"Web"}, "Web (copy)"},
      {"Web (copy)", {"Web", "Web (copy)"}, "Web (2nd copy)"},
      {"Web (5th copy)", {"Web (5th copy)"}, "Web (copy)"},
      {"Web (copy) (copy)", {"Web (copy) (copy)"}, "Web (copy) (2nd copy)"},
      {"Web", {"Web", "Web (copy)", "Web (2nd copy)", "Web (3rd copy)"}, "Web (4th copy)"},
      {"Web (21th copy)", {"Web (copy)", "Web (2nd copy)", "Web (3rd copy)"}, "Web (4th copy)"},
      {"Web (22nd copy)", {}, "Web (22nd copy) (copy)"},  // only "th" suffixes past the third
      {"copy)", {}, "copy) (copy)"},
  };
  for (const auto& c : cases) {
    std::string got = models::ProposeCloneName(c.name, [&](const std::string& n) { return c.taken.count(n) > 0; });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CloneNames, AllThousandTakenGivesTheBaseName) {
  EXPECT_EQ(models::CopySuffixes().size(), 1000u);
  // The first three suffixes are irregular and the rest run from 4, so index 20 holds number 21.
  EXPECT_EQ(models::CopySuffixes()[20], " (21th copy)");
  EXPECT_EQ(models::CopySuffixes().back(), " (1000th copy)");
  EXPECT_EQ(models::ProposeCloneName("Web", [](const std::string&) { return true; }), "Web");
}

TEST(TemplateNames, DateTimeSuffixHasNoLeadingZeros) {
  setenv("TZ", "UTC", 1);
  // The suffix is in local time, so the zone is fixed for the process; tzset makes the C library
  // take up the new TZ.
  tzset();
  EXPECT_EQ(models::DateTimeSuffix(1709622489), "2024_3_5-7_8_9");        // 2024-03-05 07:08:09
  EXPECT_EQ(models::DateTimeSuffix(1797515100), "2026_12_17-13_45_0");  // 2026-12-17 13:45:00
}

TEST(TemplateNames, PathComponents) {
  for (const char* bad : {"", ".", "..", "a/b", "/", "../x"}) EXPECT_FALSE(models::IsPathComponent(bad)) << bad;
  // Only the exact names "." and ".." are refused, so "..a" passes, and so do bytes above 0x7f.
  for (const char* good : {"a", "site.yml", "..a", "a b", "caf\xc3\xa9"}) EXPECT_TRUE(models::IsPathComponent(good)) << good;
  // A name with a control character would be cut at a NUL, or split a request line or a log
  // line, where the system uses it.
  for (const std::string bad : {std::string("web\0../x", 8), std::string("web\0", 4), std::string("web\n1"),
                                std::string("web\r"), std::string("\tweb"), std::string("web\x1b"),
                                std::string("web\x7f")}) {
    EXPECT_FALSE(models::IsPathComponent(bad)) << bad;
  }
}

TEST(TemplateNames, RepositoryNamesAndURLs) {
  struct Case {
    std::string name, url;
    bool ok;
  } cases[] = {
      {"repo", "http://127.0.0.1:8080/r", true},
      {"repo", "https://example.org", true},
      {"repo", std::string("http://127.0.0.1/r\0/../other", 28), false},
      {"repo", "http://127.0.0.1/r\nHost: x", false},
      {"repo", "http://127.0.0.1/r\r", false},
      {"repo", "http://127.0.0.1/\x7f", false},
      {std::string("re\0po", 5), "http://127.0.0.1/r", false},
      {"re\npo", "http://127.0.0.1/r", false},
      {"user", "http://127.0.0.1/r", false},
      {"repo", "ftp://127.0.0.1/r", false},
  };
  // The third argument is a name the repository may not have: the row "user" is refused for its
  // name, its URL being an ordinary one.
  for (const auto& c : cases) EXPECT_EQ(models::RepoRequestUsable(c.name, c.url, "user"), c.ok) << c.name << " " << c.url;
}

}  // namespace
