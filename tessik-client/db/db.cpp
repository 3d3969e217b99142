/*
 * Works on two databases: the service's own one, through one process-wide handle, and the platform
 * database, through a connection opened anew for each raw call. InitDB has to succeed before a
 * function that goes through Handle() is called; the raw calls need only their connection string.
 * Lookups hand back the record together with the error, so the error has to be tested first.
 * Writes either touch one column of a message or put a whole package into one transaction.
 */
#include "db/db.hpp"

#include <cstdlib>
#include <memory>

#include "tessiklog/tessiklog.hpp"

namespace db {

namespace {

// Null until InitDB has both opened and migrated the database. It owns the object, which CloseDB
// closes but does not delete.
sql::DB* g_db = nullptr;

// Connector/C's default socket when MYSQL_UNIX_PORT names none.
constexpr const char* kDefaultSocket = "/run/mysqld/mysqld.sock";

// Lets a configured query stand inside parentheses, where a closing semicolon would be a syntax
// error: "SELECT a FROM t; \n" becomes "SELECT a FROM t". Semicolons further inside stay.
std::string StripTrailingSemicolons(std::string q) {
  while (!q.empty() && (q.back() == ';' || q.back() == ' ' || q.back() == '\n' || q.back() == '\t' || q.back() == '\r'))
    q.pop_back();
  return q;
}

// The caller owns the handle returned, so a platform connection lives no longer than the raw call
// that opened it.
base::Result<std::unique_ptr<sql::DB>> OpenPlatform(const std::string& conStr) {
  auto [opts, err] = sql::ParseDSN(conStr);
  if (err) return {nullptr, err};
  // Set after parsing, so it replaces the limit that came with the parsed options.
  opts.max_open = 2;
  auto h = std::make_unique<sql::DB>();
  if (base::Error e = h->Open(opts)) return {nullptr, e};
  return {std::move(h), {}};
}

}  // namespace

// Dereferences the pointer without a test, hence the need for InitDB first.
sql::DB& Handle() { return *g_db; }

sql::Options OwnOptions(const configuration::Configuration& c) {
  sql::Options o;
  o.user = c.DBUser;
  o.password = c.DBPassword;
  o.database = c.DBName;
  o.charset = "utf8mb4";
  if (!c.DBHost.empty()) {
    o.host = c.DBHost;
    // "3307" gives 3307; an empty port, or one that does not start with a number, gives 0.
    o.port = c.DBPort.empty() ? 0u : static_cast<unsigned>(std::strtoul(c.DBPort.c_str(), nullptr, 10));
  } else {
    const char* s = std::getenv("MYSQL_UNIX_PORT");
    // A variable that is set but empty counts as not set.
    o.unix_socket = s && *s ? s : kDefaultSocket;
  }
  return o;
}

base::Error InitDB(const configuration::Configuration& c) {
  // The comparison is exact, so "MySQL" is refused too, before a connection is tried.
  if (c.DBType != "mysql") return base::Error("Failed to open the MySQL database.sql: unknown driver \"" + c.DBType + "\"");
  auto h = std::make_unique<sql::DB>();
  if (base::Error e = h->Open(OwnOptions(c))) return base::Error("Failed to open the MySQL database." + e.Text());
  // A new record type needs its schema in this list, or its table is not migrated at start.
  const sql::TableSchema* tables[] = {&sql::SchemaOf<Account>(), &sql::SchemaOf<PLINTH>(), &sql::SchemaOf<Element>(),
                                      &sql::SchemaOf<Message>(), &sql::SchemaOf<ElementAction>()};
  if (base::Error e = sql::Migrate(*h, tables)) return base::Error("Failed to migrate the database: " + e.Text());
  // Ownership moves only after the migration; on an earlier return the unique_ptr destroys the
  // handle and g_db stays as it was.
  g_db = h.release();
  return {};
}

void CloseDB() {
  if (g_db) g_db->Close();
}

base::Result<Message> GetMessageByID(uint32_t id) {
  Message m;
  base::Error e = sql::Get(Handle(), m, "`id` = ?", {id}, "`id`");
  return {m, e};
}

base::Result<uint32_t> GetPLINTHID(uint32_t messageID) {
  auto [m, err] = GetMessageByID(messageID);
  return {m.PLINTHID, err};
}

base::Result<std::vector<Message>> GetMessagesWithStatus(const std::string& status) {
  std::vector<Message> out;
  base::Error e = sql::Find(Handle(), out, "`upgrade_status` = ?", "`id`", {status});
  return {out, e};
}

base::Result<PLINTH> GetPLINTHByID(uint32_t id) {
  PLINTH p;
  base::Error e = sql::Get(Handle(), p, "`id` = ?", {id}, "`id`");
  return {p, e};
}

base::Result<std::vector<Element>> GetElementsOfPLINTH(uint32_t plinthID) {
  std::vector<Element> out;
  base::Error e = sql::Find(Handle(), out, "`plinth_id` = ?", "`id`", {plinthID});
  return {out, e};
}

base::Result<std::vector<ElementAction>> GetActionsOfElement(uint32_t elementID) {
  std::vector<ElementAction> out;
  base::Error e = sql::Find(Handle(), out, "`element_id` = ?", "`id`", {elementID});
  return {out, e};
}

// Inserting first and reading only on a duplicate key leaves no gap between a check and the
// insert. If message 12 is already stored, the caller gets the stored row with its present
// statuses, not the values passed in.
base::Result<Message> InsertOrGetMessage(Message m) {
  base::Error e = sql::Create(Handle(), m);
  if (!e) return {m, {}};
  if (!e.IsDuplicate()) return {{}, e};
  return GetMessageByID(m.ID);
}

namespace {
// The other members of m are blank, so the update must be limited to the one name given. That name
// is the field name from Message::Fields ("ReadStatus", not "read_status") and must belong to the
// same member as the pointer.
base::Error SetColumn(uint32_t id, const char* field, std::string Message::*member, const std::string& value) {
  Message m;
  m.ID = id;
  m.*member = value;
  const std::string_view names[] = {field};
  return sql::Update(Handle(), m, std::span<const std::string_view>(names));
}
}  // namespace

base::Error SetReadStatus(uint32_t id, const std::string& status) {
  return SetColumn(id, "ReadStatus", &Message::ReadStatus, status);
}
base::Error SetUpgradeStatus(uint32_t id, const std::string& status) {
  return SetColumn(id, "UpgradeStatus", &Message::UpgradeStatus, status);
}
base::Error SetErrorMessage(uint32_t id, const std::string& text) {
  // The column holds 1024 characters; a longer failure text keeps its beginning.
  return SetColumn(id, "ErrorMessage", &Message::ErrorMessage, text.size() > 1024 ? text.substr(0, 1024) : text);
}

base::Error StorePackage(const std::vector<ElementAction>& actions, const std::vector<Element>& elements,
                         const PLINTH& p) {
  // The early returns below leave without Commit, which keeps a partly inserted package out of the
  // database.
  auto [tx, err] = Handle().Begin();
  if (err) return err;
  for (ElementAction a : actions)
    if (base::Error e = sql::Create(*tx, a)) return e;
  for (Element el : elements)
    if (base::Error e = sql::Create(*tx, el)) return e;
  PLINTH copy = p;
  if (base::Error e = sql::Create(*tx, copy)) return e;
  return tx->Commit();
}

base::Error PerformRawQueryToDatabase(const std::string& conStr, const std::string& query,
                                      const std::vector<std::string>& columns, std::vector<RawRow>& out) {
  out.clear();
  auto [h, err] = OpenPlatform(conStr);
  if (err) {
    tessiklog::Error(err.Text());
    return err;
  }
  // The query is the configured one; the outer SELECT takes its columns by name.
  std::string sel = "SELECT ";
  // Columns id and state with the query "SELECT * FROM t;" give SELECT `q`.`id`,`q`.`state` FROM
  // (SELECT * FROM t) AS `q`. At least one column is needed for a valid statement.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) sel += ',';
    sel += "`q`.`" + columns[i] + "`";
  }
  sel += " FROM (" + StripTrailingSemicolons(query) + ") AS `q`";
  base::Error e = h->Query(sel, {}, [&](const sql::Row& r) {
    RawRow row;
    for (size_t i = 0; i < columns.size() && i < r.size(); ++i)
      row.emplace_back(columns[i], r.IsNull(i) ? std::string() : r.String(i));
    out.push_back(std::move(row));
  });
  // Rows collected before the failure are dropped, so a caller never takes a partial result for a
  // full one.
  if (e) {
    out.clear();
    tessiklog::Error(e.Text());
  }
  return e;
}

base::Error PerformUpdateQueryToDatabase(const std::string& conStr, const std::string& query) {
  auto [h, err] = OpenPlatform(conStr);
  if (err) {
    tessiklog::Error(err.Text());
    return err;
  }
  base::Error e = h->Exec(StripTrailingSemicolons(query));
  if (e) tessiklog::Error(e.Text());
  return e;
}

}  // namespace db
