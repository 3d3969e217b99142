// The one configuration record of the service, read once at start from a strict TOML file:
// every key of the platform's set is mandatory, has no default and must hold a value of its own
// type. The service's own limits below may be left out and then take their defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace configuration {

struct Configuration {
  int64_t UpdatePeriod = 0;
  std::string DBType;
  std::string DBName;
  std::string DBUser;
  std::string DBPassword;
  std::string DBHost;
  std::string DBPort;
  std::string MySQLConfPath;
  std::string PlatformDBName;
  std::string PlatformDBConStr;
  std::string SQLQuerySecondaryNodes;
  std::string SQLQueryVDisks;
  std::string DownloadPath;
  std::string BackupPath;
  std::string UpgradePath;  // the folder a package's copies on this host are kept below
  std::string TessikServerUsername;
  std::string TessikServerPassword;
  std::string TessikServerURL;
  std::string TessikServerLoginRoute;
  bool TessikServerSelfSignedCert = false;
  int64_t CheckForUpdateFreq = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string PlatformUser;
  std::string PlatformPassword;
  std::string PlatformURL;
  std::string PlatformLoginRoute;
  std::string CoraldURL;
  int64_t DefaultTimeout = 0;
  int64_t DefaultStoragePort = 0;
  std::string BuildInfoFilename;
  std::vector<std::string> MessagesPlatform;
  int64_t CheckMessagesInterval = 0;
  std::string DefaultPort;
  std::string RestartService;
  std::string VersionFilePath;

  // Optional limits (key in the file: the comment's name).
  int64_t WebSocketMaxConnections = 256;        // websocket_max_connections: open pushes in all
  int64_t WebSocketMaxPerAddress = 16;          // websocket_max_connections_per_address
  int64_t WebSocketMaxPendingBytes = 256 << 10; // websocket_max_pending_bytes: unsent push bytes
                                                // a client may hold before it is dropped
  int64_t MaxPackageSize = int64_t{4} << 30;    // max_package_size: largest archive, in bytes
  // allowed_hosts: the names the service is reached by, beside "localhost" and numeric
  // addresses (which a page cannot rebind). Absent: the host of platform_url.
  std::vector<std::string> AllowedHosts;
};

// The process-wide configuration: written once by LoadConfiguration, read-only afterwards.
extern Configuration Conf;

// The host of an address ("http://Name:8080/x" -> "name", "http://[::1]/" -> "::1"), lower case;
// "" when it names none.
std::string HostOfURL(std::string_view url);

// The file to read: TESSIK_CONF when set and not empty, else /etc/tessik/tessik.conf.
std::string ConfigurationPath();

// Fills `out` from a TOML text. A key that is missing or of another type fails with a text that
// names the key, the type expected and the type found ("none" for a missing key).
base::Error Parse(std::string_view text, Configuration& out);

// Reads the file and parses it; the error of an unreadable or broken file names the path. A file
// with any permission bit for group or others is refused: it holds passwords.
base::Error LoadFile(const std::string& path, Configuration& out);

// Fills Conf from ConfigurationPath(); on any failure the error goes to standard error and the
// program ends with status 1.
void LoadConfiguration();

}  // namespace configuration
