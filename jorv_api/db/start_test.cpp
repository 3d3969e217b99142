// Start-up pieces that need no database: the .env loader and the connection options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "confs/confs.hpp"
#include "db/db.hpp"

namespace db {
namespace {

// Each line of the file tries one parsing rule: an export prefix, blanks around the equals sign,
// escaped quotes, a # inside quotes, an equals sign inside a value, and a trailing comment before
// a carriage return.
TEST(Start, DotEnvSetsOnlyWhatTheEnvironmentLacks) {
  const std::string path = ::testing::TempDir() + "/jorv-dotenv-test";
  {
    // The inner block closes the stream, so the text is on disk before LoadDotEnv reads it.
    std::ofstream f(path);
    f << "# comment\n"
         "JORV_T_PLAIN=one\n"
         "export JORV_T_EXPORTED = two \n"
         "JORV_T_QUOTED=\"a \\\"b\\\" # not a comment\"\n"
         "JORV_T_SINGLE='x=y'\n"
         "JORV_T_KEPT=from-file\n"
         "JORV_T_TRAIL=v # trailing comment\r\n"
         "not a line\n";
  }
  // Set before loading, so the file's "from-file" must lose against "from-env".
  setenv("JORV_T_KEPT", "from-env", 1);
  LoadDotEnv(path);
  const std::pair<const char*, const char*> want[] = {
      {"JORV_T_PLAIN", "one"},     {"JORV_T_EXPORTED", "two"},  {"JORV_T_QUOTED", "a \"b\" # not a comment"},
      {"JORV_T_SINGLE", "x=y"},    {"JORV_T_KEPT", "from-env"}, {"JORV_T_TRAIL", "v"},
  };
  for (auto [k, v] : want) {
    const char* got = std::getenv(k);
    // Stops here on a missing variable, since EXPECT_STREQ needs a real string to show a useful
    // difference.
    ASSERT_NE(got, nullptr) << k;
    EXPECT_STREQ(got, v) << k;
  }
  std::remove(path.c_str());
}

// A missing file must not end the process: the call returns, and the message is compared exactly,
// without a newline.
TEST(Start, MissingDotEnvIsReportedOnStandardOutputWithoutLineEnd) {
  ::testing::internal::CaptureStdout();
  LoadDotEnv("/nonexistent/.env");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "open /nonexistent/.env: no such file or directory");
}

TEST(Start, ConnectionOptionsTakeThePasswordVerbatim) {
  confs::Configuration c;
  c.MySQLUser = "jorv";
  // The password would change if treated as part of a URL: %41 would decode to A, and the colon,
  // at sign and slash would act as separators.
  c.MySQLPassword = "p%41:@/x";
  sql::Options o = ConnectionOptions(c);
  EXPECT_EQ(o.user, "jorv");
  EXPECT_EQ(o.password, "p%41:@/x");
  EXPECT_EQ(o.database, "jorv2");
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 0u);
  EXPECT_EQ(o.charset, "utf8mb4");
}

}  // namespace
}  // namespace db
