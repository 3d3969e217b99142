/*
 * Checks the parser on in-memory text: a valid base document is extended by a few lines per case,
 * and either the resulting record or the error text is compared. A last table covers the host
 * extraction that supplies the default for the allowed names.
 */
#include "configuration/configuration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace configuration {
namespace {

// Every mandatory key once.
std::string Base(const std::string& platform_url = "http://Platform.example:8080/") {
  // The raw string is interrupted once to insert the URL. It contains no table header and ends
  // with a newline, so lines appended by a test become further top-level keys.
  return R"(update_period = 60
db_type = "mysql"
db_name = "tessik"
db_user = "u"
db_password = ""
db_host = ""
db_port = ""
mysql_conf_path = "/m"
platform_db_name = "p"
platform_db_connection_string = "u@/p"
sqlquery_get_secondary_nodes = "SELECT 1"
sqlquery_get_vdisks = "SELECT 1"
download_path = "/d/"
backup_path = "/b/"
upgrade_path = "/u/"
tessik_server_username = "u"
tessik_server_password = "p"
tessik_server_url = "https://s/"
tessik_server_login_route = "login"
tessik_server_self_signed_cert = false
check_for_update_freq = 60
certificate = "/c"
private_key = "/k"
platform_user = "u"
platform_password = "p"
platform_url = ")" + platform_url + R"("
platform_login_route = "l"
corald_url = "http://c"
default_timeout = 5
default_storage_port = 22
build_info = "/i"
messages_platform = ["a"]
check_messages_interval = 1
default_port = "8090"
restart_service = "true"
version_file_path = "/v"
)";
}

TEST(Configuration, LimitsTakeTheirDefaultsOrTheFilesValues) {
  Configuration c;
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the parse succeeded.
  ASSERT_FALSE(Parse(Base(), c));
  EXPECT_EQ(c.WebSocketMaxConnections, 256);
  EXPECT_EQ(c.WebSocketMaxPerAddress, 16);
  EXPECT_EQ(c.WebSocketMaxPendingBytes, 256 << 10);
  EXPECT_EQ(c.MaxPackageSize, int64_t{4} << 30);
  // No allowed_hosts key is given, so the list comes from platform_url: scheme, port and path are
  // dropped and "Platform" is lower-cased.
  EXPECT_EQ(c.AllowedHosts, std::vector<std::string>{"platform.example"});

  // The same record is used again on purpose: a successful parse replaces it whole, so the default
  // host must give way to the listed one and not stay beside it.
  ASSERT_FALSE(Parse(Base() + "websocket_max_connections = 3\nwebsocket_max_connections_per_address = 2\n"
                              "websocket_max_pending_bytes = 100\nmax_package_size = 7\n"
                              "allowed_hosts = [\"ui.example\"]\n",
                     c));
  EXPECT_EQ(c.WebSocketMaxConnections, 3);
  EXPECT_EQ(c.WebSocketMaxPerAddress, 2);
  EXPECT_EQ(c.WebSocketMaxPendingBytes, 100);
  EXPECT_EQ(c.MaxPackageSize, 7);
  EXPECT_EQ(c.AllowedHosts, std::vector<std::string>{"ui.example"});
}

// Covers both kinds of refusal, a wrong type and a number that is not positive, and that the text
// names the key, down to the index of a list element.
TEST(Configuration, BadLimitsAreRefusedByName) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"max_package_size = 0", "configuration key \"max_package_size\": must be a positive number, found 0"},
      {"websocket_max_connections = -1", "\"websocket_max_connections\": must be a positive number"},
      {"websocket_max_pending_bytes = \"1\"", "\"websocket_max_pending_bytes\": expected integer, found string"},
      {"allowed_hosts = \"ui\"", "\"allowed_hosts\": expected array of strings, found string"},
      {"allowed_hosts = [1]", "\"allowed_hosts[0]\": expected string, found integer"},
  };
  for (const Case& k : cases) {
    Configuration c;
    // Each added line is the only thing wrong in an otherwise complete document, so the error can
    // come from nothing else.
    base::Error e = Parse(Base() + k.line + "\n", c);
    ASSERT_TRUE(e) << k.line;
    // A substring search, because most cases give just the part of the text that starts at the
    // quoted key.
    EXPECT_NE(e.Text().find(k.error), std::string::npos) << e.Text();
  }
}

TEST(Configuration, HostOfURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://Platform.example:8080/x", "platform.example"},
      {"https://[::1]:443/", "::1"},
      {"http://user:pw@10.0.0.1/", "10.0.0.1"},
      {"ui.example", "ui.example"},
      {"", ""},
  };
  // The input without a scheme is read as a host from its start, and empty input gives an empty
  // host.
  for (auto [url, host] : cases) EXPECT_EQ(HostOfURL(url), host) << url;
}

}  // namespace
}  // namespace configuration
