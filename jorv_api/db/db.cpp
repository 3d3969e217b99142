/*
 * Opens the server's database, brings its schema up to date and words the errors that the record
 * functions return. Start loads the environment file, then StartWith opens the shared handle and
 * migrates, or leaves the migration to the first later connection. The error texts carry meaning:
 * the not-found test reads the prefix and the ending that the wording functions produce, and the
 * helpers that choose between a missing row and a failed read rest on that test. Changing a text
 * therefore changes what callers answer.
 */
#include "db/db.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <source_location>
#include <sstream>

#include "confs/confs.hpp"
#include "db/all_tables.hpp"
#include "os/files.hpp"
#include "log/uxlog.hpp"

namespace db {

sql::DB DBHandle;

namespace {
void logAt(uxlog::Level level, const std::string& msg,
           std::source_location loc = std::source_location::current()) {
  uxlog::Write(level, uxlog::LinePrefix(loc) + msg);
}
}  // namespace

// ---- errors ----

base::Error wrapDBErr(const base::Error& err, const std::string& message) {
  // An empty cause stays empty, so callers can wrap every result without testing it first.
  if (!err) return {};
  return base::Error("DB: " + message + ": " + err.Text());
}

base::Error ErrorStruct::ErrCreate(const base::Error& err, std::string_view what) {
  if (!err) return {};
  logAt(uxlog::Level::Error, err.Text() + " " + std::string(what));
  return wrapDBErr(err, "Could not create " + std::string(what));
}

base::Error ErrorStruct::ErrUpdate(const base::Error& err, std::string_view what) {
  if (!err) return {};
  logAt(uxlog::Level::Error, std::string(what) + " " + err.Text());
  return wrapDBErr(err, "Could not update " + std::string(what));
}

base::Error ErrorStruct::ErrDelete(const base::Error& err, std::string_view what) {
  if (!err) return {};
  logAt(uxlog::Level::Error, std::string(what) + " " + err.Text());
  return wrapDBErr(err, "Could not delete " + std::string(what));
}

base::Error ErrorStruct::ErrNotFound(const base::Error& err, std::string_view what) {
  return wrapDBErr(err, "Could not find " + std::string(what));
}

base::Error ErrorStruct::ErrIsEmpty(const base::Error& err, std::string_view what) {
  return wrapDBErr(err, "List of " + std::string(what) + " is empty.");
}

bool IsRecordNotFound(const base::Error& err) {
  if (!err) return false;
  const std::string t = err.Text();
  // Both ends must fit: "DB: Could not find users: record not found" passes, while the bare
  // "record not found" does not. Text appended after the cause would turn a missing row into a
  // failed read.
  return t.rfind("DB: ", 0) == 0 && t.ends_with(std::string(": ") + std::string(sql::kRecordNotFound));
}

bool ReadFailed(const base::Error& err) { return err && !IsRecordNotFound(err); }

// An empty err also yields `missing`, so call this only once the row is known to be absent.
base::Error MissingOrFailed(const base::Error& err, base::Error missing) {
  if (ReadFailed(err)) return err.WithStatus(500);
  return missing;
}

base::Error ListFailed(const base::Error& err) {
  if (ReadFailed(err)) return err.WithStatus(500);
  return {};
}

// ---- start-up ----

void LoadDotEnv(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fputs(os::PathError("open", path, errno).c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Files with Windows line ends leave a carriage return that would otherwise become part of the
    // value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    line = line.substr(i);
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    // The first "=" separates, so "A=b=c" gives the key "A" and the value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string val = line.substr(eq + 1);
    size_t v = val.find_first_not_of(" \t");
    val = v == std::string::npos ? "" : val.substr(v);
    // The size test keeps a value that is a single quote character from counting as its own
    // closing quote.
    if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front()) {
      const char q = val.front();
      val = val.substr(1, val.size() - 2);
      if (q == '"') {
        std::string un;
        for (size_t k = 0; k < val.size(); ++k) {
          // Escapes count only inside double quotes: \n becomes a line feed and any other escaped
          // character stands for itself. A backslash at the very end is kept.
          if (val[k] == '\\' && k + 1 < val.size()) {
            char n = val[++k];
            un.push_back(n == 'n' ? '\n' : n);
          } else {
            un.push_back(val[k]);
          }
        }
        val = un;
      }
    } else {
      // A comment needs a blank before it: "a#b" stays whole, "a #b" becomes "a".
      size_t hash = val.find(" #");
      if (hash != std::string::npos) val = val.substr(0, hash);
      while (!val.empty() && (val.back() == ' ' || val.back() == '\t')) val.pop_back();
    }
    // A line such as "=x" has no name, and setenv refuses an empty one.
    if (key.empty()) continue;
    setenv(key.c_str(), val.c_str(), 0);  // a variable already set keeps its value
  }
}

sql::Options ConnectionOptions(const confs::Configuration& conf) {
  sql::Options o;
  o.user = conf.MySQLUser;
  o.password = conf.MySQLPassword;  // verbatim: "%", "@", "/" and ":" included
  o.database = "jorv2";
  // The numeric address makes the client use TCP; on Unix it takes "localhost" to mean the socket
  // file.
  o.host = "127.0.0.1";
  o.port = 0;  // the client's default: 3306, or MYSQL_TCP_PORT
  // The 3-byte utf8 cannot carry every character users type.
  o.charset = "utf8mb4";
  return o;
}

base::Error MigrateAll(Handle& tx) {
  const auto& tables = AllTables();
  base::Error e = sql::Migrate(tx, tables, nullptr, [](std::string_view stmt) {
    logAt(uxlog::Level::Info, std::string(stmt));
  });
  if (e) return base::Error("DB: migration: " + e.Text());
  return {};
}

void StartWith(const sql::Options& opts) {
  if (base::Error e = DBHandle.Open(opts)) {
    // A failed open does not end the start: the handle stays in place and the migration is handed
    // to it as a callback.
    logAt(uxlog::Level::Error, "failed to connect database: " + e.Text());
    // The schema is brought up to date as soon as the database can be reached.
    DBHandle.OnFirstConnect([](sql::DB& h) -> base::Error {
      if (base::Error err = MigrateAll(h)) {
        logAt(uxlog::Level::Error, err.Text());
        return base::Error(err.Text());
      }
      return {};
    });
    return;
  }
  // A failed migration is only logged, so the server can run on with a schema that is not up to
  // date.
  if (base::Error err = MigrateAll(DBHandle)) logAt(uxlog::Level::Error, err.Text());
}

void Start(const confs::Configuration& conf) {
  // Comes before the connection is opened, so that a MYSQL_TCP_PORT given in the file can still
  // reach the client.
  LoadDotEnv(".env");
  StartWith(ConnectionOptions(conf));
}

}  // namespace db
