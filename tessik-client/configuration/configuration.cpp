/*
 * Turns a TOML file into the process-wide configuration record, or ends the program. Two tables
 * pair key names with pointers to record fields, and a visitor picks the type check from the kind
 * of pointer, so a new key needs a field and a table row but no parsing code. Control runs from
 * LoadConfiguration through LoadFile to Parse, and errors come back the same way, gaining the path
 * on the way. The target record is assigned only after every check has passed, so a failed load
 * leaves it as it was.
 */
#include "configuration/configuration.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <variant>

#include <toml++/toml.h>

namespace configuration {

Configuration Conf;

namespace {

using C = Configuration;
using Field = std::variant<int64_t C::*, std::string C::*, bool C::*, std::vector<std::string> C::*>;

// Ties a key of the file to its field; the alternative held by the variant also fixes which TOML
// type the key must have.
struct Key {
  const char* name;
  Field field;
};

// In the order the record declares its fields (update_period first).
const Key kKeys[] = {
    {"update_period", &C::UpdatePeriod},
    {"db_type", &C::DBType},
    {"db_name", &C::DBName},
    {"db_user", &C::DBUser},
    {"db_password", &C::DBPassword},
    {"db_host", &C::DBHost},
    {"db_port", &C::DBPort},
    {"mysql_conf_path", &C::MySQLConfPath},
    {"platform_db_name", &C::PlatformDBName},
    {"platform_db_connection_string", &C::PlatformDBConStr},
    {"sqlquery_get_secondary_nodes", &C::SQLQuerySecondaryNodes},
    {"sqlquery_get_vdisks", &C::SQLQueryVDisks},
    {"download_path", &C::DownloadPath},
    {"backup_path", &C::BackupPath},
    {"upgrade_path", &C::UpgradePath},
    {"tessik_server_username", &C::TessikServerUsername},
    {"tessik_server_password", &C::TessikServerPassword},
    {"tessik_server_url", &C::TessikServerURL},
    {"tessik_server_login_route", &C::TessikServerLoginRoute},
    {"tessik_server_self_signed_cert", &C::TessikServerSelfSignedCert},
    {"check_for_update_freq", &C::CheckForUpdateFreq},
    {"certificate", &C::Certificate},
    {"private_key", &C::PrivateKey},
    {"platform_user", &C::PlatformUser},
    {"platform_password", &C::PlatformPassword},
    {"platform_url", &C::PlatformURL},
    {"platform_login_route", &C::PlatformLoginRoute},
    {"corald_url", &C::CoraldURL},
    {"default_timeout", &C::DefaultTimeout},
    {"default_storage_port", &C::DefaultStoragePort},
    {"build_info", &C::BuildInfoFilename},
    {"messages_platform", &C::MessagesPlatform},
    {"check_messages_interval", &C::CheckMessagesInterval},
    {"default_port", &C::DefaultPort},
    {"restart_service", &C::RestartService},
    {"version_file_path", &C::VersionFilePath},
};

// The service's own limits: optional, and a cap must be a positive number.
const Key kOptionalKeys[] = {
    {"websocket_max_connections", &C::WebSocketMaxConnections},
    {"websocket_max_connections_per_address", &C::WebSocketMaxPerAddress},
    {"websocket_max_pending_bytes", &C::WebSocketMaxPendingBytes},
    {"max_package_size", &C::MaxPackageSize},
    {"allowed_hosts", &C::AllowedHosts},
};

// A null node stands for a missing key and gives "none", so Mismatch needs no separate text for
// that case.
std::string TypeName(const toml::node* n) {
  if (!n) return "none";
  switch (n->type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "none";
  }
}

base::Error Mismatch(std::string_view key, std::string_view expected, const toml::node* found) {
  return base::Error("configuration key \"" + std::string(key) + "\": expected " + std::string(expected) +
                     ", found " + TypeName(found));
}

// Visitor over Field: std::visit calls the overload for the field's type, which looks up the key,
// checks the node and stores the value in out. It holds references only, so it must not outlive
// the visit it is made for.
struct Taker {
  const toml::table& doc;
  const Key& key;
  Configuration& out;

  base::Error operator()(int64_t C::*f) const {
    const toml::node* n = doc.get(key.name);
    // The check is on the exact node type, with no conversion: 5.0 or "5" is refused where an
    // integer is expected.
    if (!n || !n->is_integer()) return Mismatch(key.name, "integer", n);
    out.*f = n->as_integer()->get();
    return {};
  }
  base::Error operator()(std::string C::*f) const {
    const toml::node* n = doc.get(key.name);
    if (!n || !n->is_string()) return Mismatch(key.name, "string", n);
    out.*f = n->as_string()->get();
    return {};
  }
  base::Error operator()(bool C::*f) const {
    const toml::node* n = doc.get(key.name);
    if (!n || !n->is_boolean()) return Mismatch(key.name, "boolean", n);
    out.*f = n->as_boolean()->get();
    return {};
  }
  base::Error operator()(std::vector<std::string> C::*f) const {
    const toml::node* n = doc.get(key.name);
    if (!n || !n->is_array()) return Mismatch(key.name, "array of strings", n);
    // Elements are gathered in a local list and moved to the field only when all of them are
    // strings. The index goes into the error, so a number in first place is reported as
    // "allowed_hosts[0]".
    std::vector<std::string> v;
    size_t i = 0;
    for (const toml::node& e : *n->as_array()) {
      if (!e.is_string())
        return Mismatch(std::string(key.name) + "[" + std::to_string(i) + "]", "string", &e);
      v.push_back(e.as_string()->get());
      ++i;
    }
    out.*f = std::move(v);
    return {};
  }
};

// The date-and-time prefix of a plain log line: "2006/01/02 15:04:05 ".
std::string PlainPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The formatted prefix takes 20 characters and a terminating null, which fits.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

std::string HostOfURL(std::string_view url) {
  size_t p = url.find("://");
  std::string_view rest = p == std::string_view::npos ? url : url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    // Brackets are dropped, so "[::1]:443" gives "::1"; without a closing bracket the remainder is
    // taken whole.
    host = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return host;
}

std::string ConfigurationPath() {
  const char* env = std::getenv("TESSIK_CONF");
  if (env && *env) return env;
  return "/etc/tessik/tessik.conf";
}

base::Error Parse(std::string_view text, Configuration& out) {
  toml::table doc;
  try {
    // Broken syntax, including a key defined twice, throws here and is reported with its line and
    // column.
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column
       << ")";
    return base::Error(os.str());
  }
  // Values are collected in a fresh record, so optional keys left out keep the defaults of the
  // field initializers, whatever out held before.
  Configuration c;
  for (const Key& k : kKeys) {
    // The first bad key ends the parse, so one run reports one error, in table order.
    if (base::Error e = std::visit(Taker{doc, k, c}, k.field)) return e;
  }
  for (const Key& k : kOptionalKeys) {
    // Absence is settled before the visit, because Taker treats a missing key as a type mismatch.
    if (!doc.get(k.name)) continue;
    if (base::Error e = std::visit(Taker{doc, k, c}, k.field)) return e;
    // get_if gives null for the list of hosts, which skips the range check. For a number, *f is
    // the member pointer and c.**f the value just stored, so 0 and -1 are refused.
    if (auto* f = std::get_if<int64_t C::*>(&k.field); f && c.**f <= 0)
      return base::Error("configuration key \"" + std::string(k.name) + "\": must be a positive number, found " +
                         std::to_string(c.**f));
  }
  // The test is for the key, not for an empty list: "allowed_hosts = []" stays empty and leaves
  // only "localhost" and numeric addresses. This must come after the mandatory keys, as it reads
  // PlatformURL.
  if (!doc.get("allowed_hosts")) {
    std::string host = HostOfURL(c.PlatformURL);
    if (!host.empty()) c.AllowedHosts = {host};
  }
  out = std::move(c);
  return {};
}

base::Error LoadFile(const std::string& path, Configuration& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error("open " + path + ": " + std::strerror(errno));
  // The file holds two passwords in the clear: a file that others than its owner can read or
  // change is refused before anything of it is used.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::Error("stat " + path + ": " + std::strerror(errno));
  // The mask keeps the group and other bits: 0600 gives 0 and passes, 0640 gives 040 and is
  // refused.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::Error(path + " can be read or written by others than its owner (mode " + mode +
                       "); it holds passwords: make it 0600");
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error("read " + path + ": " + std::strerror(errno));
  if (base::Error e = Parse(ss.str(), out)) return base::Error(path + ": " + e.Text());
  return {};
}

void LoadConfiguration() {
  const std::string path = ConfigurationPath();
  if (base::Error e = LoadFile(path, Conf)) {
    // Conf is still unfilled at this point, so the message goes straight to standard error without
    // anything that depends on the configuration.
    std::fprintf(stderr, "%s%s\n", PlainPrefix().c_str(), e.Text().c_str());
    std::exit(1);
  }
}

}  // namespace configuration
