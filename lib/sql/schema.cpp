// Naming, statement texts, data sources and the migration.
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>

#include "sql/sql.hpp"

namespace sql {

// ---------------------------------------------------------------------------------------------
// Naming

namespace {

// Known initialisms, each written as one word. Where two start at the same place the earlier
// one of the list wins (so "HTTPS" reads as "HTTP" + "S").
constexpr std::array<std::string_view, 33> kInitialisms = {
    "API", "ASCII", "CPU",  "CSS", "DNS", "EOF", "GUID", "HTML", "HTTP", "HTTPS", "ID",
    "IP",  "JSON",  "LHS",  "QPS", "RAM", "RHS", "RPC",  "SLA",  "SMTP", "SSH",   "TLS",
    "TTL", "UID",   "UI",   "UUID", "URI", "URL", "UTF8", "VM",   "XML",  "XSRF",  "XSS"};

// Plain ASCII tests that ignore the locale. ColumnName relies on this when it adds 32 to a
// capital, which is right for A to Z only.
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Gives ?,?,? for 3. For 0 the text is empty, and MySQL rejects an empty IN (), so callers
// building such a list need at least one value.
std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Works in two passes: AdminUILink is first folded to AdminUiLink, so that the initialism looks
// like an ordinary word, and then split before capitals into admin_ui_link. The result names
// stored columns, so changing the list or its order renames columns of existing tables.
std::string ColumnName(std::string_view field) {
  // The code below reads v[0] and v.back(), which need at least one character.
  if (field.empty()) return {};
  // Initialisms become capitalised words ("ID" -> "Id"), scanning left to right.
  std::string v;
  v.reserve(field.size());
  for (size_t i = 0; i < field.size();) {
    bool matched = false;
    for (auto w : kInitialisms) {
      if (field.substr(i, w.size()) == w) {
        v.push_back(w[0]);
        for (size_t k = 1; k < w.size(); ++k)
          v.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(w[k]))));
        i += w.size();
        matched = true;
        break;
      }
    }
    if (!matched) v.push_back(field[i++]);
  }
  std::string out;
  out.reserve(v.size() + 8);
  // last_upper and cur_upper tell whether the previous and the current character are capitals. A
  // capital that follows a capital and precedes another capital or a digit is inside a run and
  // gets no underscore; otherwise it starts a word. In OSDistro the S joins the O, but the D is
  // followed by a small letter, which gives os_distro.
  bool last_upper = false;
  bool cur_upper = Upper(v[0]);
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    const char c = v[i];
    const bool next_upper = Upper(v[i + 1]);
    const bool next_digit = Digit(v[i + 1]);
    if (cur_upper) {
      if (last_upper && (next_upper || next_digit)) {
        out.push_back(static_cast<char>(c + 32));
      } else {
        if (i > 0 && v[i - 1] != '_' && v[i + 1] != '_') out.push_back('_');
        out.push_back(static_cast<char>(c + 32));
      }
    } else {
      out.push_back(c);
    }
    last_upper = cur_upper;
    cur_upper = next_upper;
  }
  // The loop looks one character ahead and so stops before the last one. A final capital gets an
  // underscore only when it does not end a run: Time12H gives time12_h, but RootDiskInGB ends in
  // _gb.
  const char tail = v.back();
  if (cur_upper) {
    if (!last_upper && v.size() > 1) out.push_back('_');
    out.push_back(static_cast<char>(tail + 32));
  } else {
    out.push_back(tail);
  }
  return out;
}

// Pluralises the column form of the name. The status test must come before the one for a final s,
// or move_status would count as plural already and stay unchanged.
std::string TableName(std::string_view record) {
  std::string s = ColumnName(record);
  auto ends = [&](std::string_view w) { return s.size() >= w.size() && s.ends_with(w); };
  if (ends("status")) return s + "es";
  if (ends("s")) return s;
  if (s.size() >= 2 && s.back() == 'y' && std::string_view("aeiou").find(s[s.size() - 2]) ==
                                              std::string_view::npos)
    return s.substr(0, s.size() - 1) + "ies";
  return s + "s";
}

// Puts a backslash, MySQL's default LIKE escape, before the two wildcards and before the backslash
// itself. Wildcards meant as such must be added after this call, or they would be escaped too.
std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Statement texts

namespace detail {

namespace {
std::string Quote(std::string_view name) { return "`" + std::string(name) + "`"; }
}  // namespace

// Builds the fixed texts of one table in a single pass over its columns. The order of t.columns is
// the contract: result columns and bound values must come in that same order, with the values of a
// WHERE clause last.
Statements BuildStatements(const TableSchema& t) {
  Statements s;
  std::string cols_no_id, marks_no_id, cols_all, marks_all, set_all, set_keep;
  for (const auto& c : t.columns) {
    const std::string q = Quote(c.name);
    if (!s.select_list.empty()) s.select_list += ",";
    s.select_list += q;
    if (!cols_all.empty()) {
      cols_all += ",";
      marks_all += ",";
    }
    cols_all += q;
    marks_all += "?";
    // The id is left out of the plain insert, so that the server assigns it, and out of both SET
    // lists, where it is bound once at the end as the row to update.
    if (t.has_model && c.name == "id") continue;
    if (!cols_no_id.empty()) {
      cols_no_id += ",";
      marks_no_id += ",";
    }
    cols_no_id += q;
    marks_no_id += "?";
    if (!set_all.empty()) set_all += ",";
    set_all += q + "=?";
    if (c.name != "created_at") {
      if (!set_keep.empty()) set_keep += ",";
      set_keep += q + "=?";
    }
  }
  const std::string table = Quote(t.name);
  // The update and soft delete texts rely on the base model's id and deleted_at, so a table
  // without the model gets neither, and its two insert texts are the same.
  if (t.has_model) {
    s.insert = "INSERT INTO " + table + " (" + cols_no_id + ") VALUES (" + marks_no_id + ")";
    s.insert_with_id = "INSERT INTO " + table + " (" + cols_all + ") VALUES (" + marks_all + ")";
    s.update = "UPDATE " + table + " SET " + set_all + " WHERE `id` = ? AND `deleted_at` IS NULL";
    s.update_keep_created =
        "UPDATE " + table + " SET " + set_keep + " WHERE `id` = ? AND `deleted_at` IS NULL";
    s.soft_delete = "UPDATE " + table + " SET `deleted_at`=? WHERE `id` = ? AND `deleted_at` IS NULL";
  } else {
    s.insert = s.insert_with_id =
        "INSERT INTO " + table + " (" + cols_all + ") VALUES (" + marks_all + ")";
  }
  s.hard_delete = "DELETE FROM " + table + " WHERE " + Quote(t.key) + " = ?";
  return s;
}

// Turns field names into one flag per entry of fields, so order and duplicates in names do not
// matter. After an error *selected may be partly filled and must not be used.
Error SelectFields(const TableSchema& t, const std::vector<std::string>& fields,
                   std::span<const std::string_view> names, std::vector<bool>* selected) {
  const std::string what = "sql: update of " + t.name + ": ";
  if (names.empty()) return Error(what + "no field named");
  // The fields follow the base model's four columns.
  const size_t first = t.has_model ? 4 : 0;
  selected->assign(fields.size(), false);
  for (std::string_view n : names) {
    auto it = std::find(fields.begin(), fields.end(), n);
    if (it == fields.end()) return Error(what + "no field \"" + std::string(n) + "\"");
    const size_t i = static_cast<size_t>(it - fields.begin());
    // Compares the column name, not the field name, with the key, because a field can be given a
    // column name of its own.
    if (t.columns[first + i].name == t.key)
      return Error(what + "the key \"" + std::string(n) + "\" is not updated");
    (*selected)[i] = true;
  }
  return {};
}

// Returns the update text for one selection, from the cache if present. The key is the selection
// alone, so one object must serve only one table. Values are bound as updated_at first (base model
// only), then the selected fields in column order, then the key.
std::string SubsetUpdates::Text(const TableSchema& t, const std::vector<bool>& selected) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = texts_.find(selected);
    if (it != texts_.end()) return it->second;
  }
  const size_t first = t.has_model ? 4 : 0;
  std::string q = "UPDATE " + Quote(t.name) + " SET ";
  bool any = false;
  if (t.has_model) {
    q += "`updated_at`=?";
    any = true;
  }
  // Without the base model nothing precedes this list, so at least one field must be selected for
  // valid SQL; SelectFields refuses an empty list of names.
  for (size_t i = 0; i < selected.size(); ++i) {
    if (!selected[i]) continue;
    if (any) q += ",";
    q += Quote(t.columns[first + i].name) + "=?";
    any = true;
  }
  q += " WHERE " + Quote(t.key) + " = ?";
  if (t.has_model) q += " AND `deleted_at` IS NULL";
  // The lock is not held while the text is built, so two threads may build the same one; emplace
  // keeps the first, and both are equal. Once the cache is full, further texts are still returned
  // but built anew each time.
  std::lock_guard<std::mutex> lock(mu_);
  if (texts_.size() < kMaxCached) texts_.emplace(selected, q);
  return q;
}

// Needs rows to be at least 1, as VALUES must be followed by a row. Each row count gives a
// different text, and a connection keeps prepared statements by text, so varying counts prepare
// separate statements.
std::string MultiInsertSQL(const TableSchema& t, bool with_id, size_t rows) {
  std::string cols, marks;
  for (const auto& c : t.columns) {
    if (!with_id && t.has_model && c.name == "id") continue;
    if (!cols.empty()) {
      cols += ",";
      marks += ",";
    }
    cols += Quote(c.name);
    marks += "?";
  }
  std::string q = "INSERT INTO " + Quote(t.name) + " (" + cols + ") VALUES ";
  q.reserve(q.size() + rows * (marks.size() + 3));
  for (size_t i = 0; i < rows; ++i) {
    if (i) q += ",";
    q += "(" + marks + ")";
  }
  return q;
}

// Tells whether the ids of a multi-row insert can be counted up from the first one. That needs a
// step of 1 and a lock mode other than 2, the interleaved mode in which concurrent inserts may
// take ids in between.
Result<bool> ConsecutiveInsertIDs(Handle& h) {
  // The server's settings do not change under a running process: read once.
  static std::mutex mu;
  static std::optional<bool> known;
  // Held during the query too, so that concurrent first callers wait for one answer instead of
  // each asking the server.
  std::lock_guard<std::mutex> lk(mu);
  if (known) return {*known, {}};
  bool ok = false;
  Error e = h.Query("SELECT @@auto_increment_increment, @@innodb_autoinc_lock_mode", {},
                    [&](const Row& r) { ok = r.Int(0) == 1 && r.Int(1) != 2; });
  if (e) return {false, e};
  // Set only after success; a failed query leaves it empty and the next call asks again.
  known = ok;
  return {ok, {}};
}

// where and order are copied into the text as they are, with values left as ? marks. A limit of 0
// or less means no limit, and live_only has no effect on a table without the base model.
std::string SelectSQL(const TableSchema& t, const Statements& s, std::string_view where,
                      std::string_view order, bool live_only, int limit) {
  std::string q;
  q.reserve(s.select_list.size() + where.size() + order.size() + t.name.size() + 64);
  q += "SELECT ";
  q += s.select_list;
  q += " FROM `";
  q += t.name;
  q += "`";
  const bool live = live_only && t.has_model;
  if (!where.empty() || live) {
    q += " WHERE ";
    if (!where.empty()) {
      // The parentheses keep an OR inside the caller's condition from bypassing the deleted_at
      // test, since AND binds tighter.
      q += "(";
      q += where;
      q += ")";
      if (live) q += " AND ";
    }
    if (live) q += "`deleted_at` IS NULL";
  }
  if (!order.empty()) {
    q += " ORDER BY ";
    q += order;
  }
  if (limit > 0) q += " LIMIT " + std::to_string(limit);
  return q;
}

// The soft form has one more value than the hard one: the deletion time, bound before those of
// where. It skips rows already deleted, which keep their first deletion time. An empty where
// covers the whole table.
std::string DeleteWhereSQL(const TableSchema& t, std::string_view where, bool hard) {
  std::string q;
  if (hard || !t.has_model) {
    q = "DELETE FROM `" + t.name + "`";
    if (!where.empty()) q += " WHERE (" + std::string(where) + ")";
    return q;
  }
  q = "UPDATE `" + t.name + "` SET `deleted_at`=? WHERE ";
  if (!where.empty()) q += "(" + std::string(where) + ") AND ";
  q += "`deleted_at` IS NULL";
  return q;
}

}  // namespace detail

// Removes for good the rows soft-deleted strictly before the given time. For a table without the
// base model it returns at once and leaves *affected unwritten.
Error PurgeSoftDeleted(Handle& h, const TableSchema& t, Time before, uint64_t* affected) {
  if (!t.has_model) return {};
  ExecResult res;
  Error e = h.Exec("DELETE FROM `" + t.name + "` WHERE `deleted_at` IS NOT NULL AND `deleted_at` < ?",
                   {before}, &res);
  if (affected) *affected = res.affected;
  return e;
}

// ---------------------------------------------------------------------------------------------
// Data source

base::Result<Options> ParseDSN(std::string_view dsn) {
  Options o;
  // The last "/" ends the credentials and address (a password may hold "/" and "@").
  const size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return {o, Error("sql: invalid data source: missing the slash before the database name")};
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);
  // The last @ ends the credentials, so a password may contain one. In u:a@b@tcp(h:1)/db the
  // password is a@b.
  const size_t at = head.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    std::string_view addr = head.substr(at + 1);
    // The first colon ends the user name, so later ones belong to the password. Nothing is
    // percent-decoded.
    const size_t colon = cred.find(':');
    if (colon == std::string_view::npos) {
      o.user = std::string(cred);
    } else {
      o.user = std::string(cred.substr(0, colon));
      o.password = std::string(cred.substr(colon + 1));
    }
    // "tcp(host:port)" or "unix(/path)"; empty for the client's default.
    if (!addr.empty()) {
      const size_t open = addr.find('(');
      if (open == std::string_view::npos || addr.back() != ')')
        return {o, Error("sql: invalid data source: bad address")};
      std::string_view proto = addr.substr(0, open);
      std::string_view where = addr.substr(open + 1, addr.size() - open - 2);
      if (proto == "unix") {
        o.unix_socket = std::string(where);
      } else {
        // Without a colon, substr takes the whole text as the host and the port keeps its default.
        const size_t c = where.rfind(':');
        o.host = std::string(where.substr(0, c));
        if (c != std::string_view::npos) o.port = static_cast<unsigned>(std::stoul(std::string(where.substr(c + 1))));
        if (o.host.empty()) o.host = "127.0.0.1";
      }
    }
  }
  const size_t q = tail.find('?');
  o.database = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) {
    // Only charset is used; other parameters are passed over, and if charset is repeated the last
    // one wins.
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
      const size_t amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      const size_t eq = kv.find('=');
      if (eq != std::string_view::npos && kv.substr(0, eq) == "charset") {
        std::string cs(kv.substr(eq + 1));
        // utf8 is the 3-byte utf8mb3, which cannot carry 4-byte characters.
        o.charset = (cs == "utf8" || cs == "utf8mb3") ? "utf8mb4" : cs;
      }
      if (amp == std::string_view::npos) break;
      params = params.substr(amp + 1);
    }
  }
  return {o, Error()};
}

// ---------------------------------------------------------------------------------------------
// Migration

namespace {

struct LiveColumn {
  std::string type;       // COLUMN_TYPE as the server shows it
  std::string collation;  // empty for columns without text
};

// What the server holds now for one table. The collation stays empty for a view, which has columns
// but is not a base table, and Migrate then attempts no character set change.
struct LiveTable {
  std::map<std::string, LiveColumn> columns;
  std::set<std::string> indexes;
  std::string collation;
};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Family and width of a column type, for deciding whether a stored column is narrower than the
// record's. Unknown kinds get family "" and are never changed.
struct Width {
  std::string family;
  // Comparable only within a family: bytes for integers, the declared length for varchar and
  // varbinary, the maximum size for the larger text types.
  uint64_t rank = 0;
};

// Matches by prefix, so int unsigned is {int, 4} and varchar(255) is {text, 255}, where stoull
// stops at the closing parenthesis. The sign of an integer is ignored. Types such as datetime
// match nothing.
Width WidthOf(std::string type) {
  type = Lower(type);
  auto starts = [&](std::string_view w) { return type.rfind(w, 0) == 0; };
  if (starts("tinyint(1)") || starts("boolean") || starts("bool")) return {"bool", 1};
  if (starts("int") || starts("integer")) return {"int", 4};
  if (starts("bigint")) return {"int", 8};
  if (starts("varchar(")) return {"text", std::stoull(type.substr(8))};
  if (starts("text")) return {"text", 65535};
  if (starts("mediumtext")) return {"text", 16777215};
  if (starts("longtext") || starts("json")) return {"text", 4294967295ULL};
  if (starts("varbinary(")) return {"bin", std::stoull(type.substr(10))};
  return {};
}

// True for varchar(64) against varchar(255), false the other way round and false across families,
// so that a migration widens columns but does not shrink or convert them.
bool Narrower(const std::string& stored, const std::string& wanted) {
  Width s = WidthOf(stored), w = WidthOf(wanted);
  return !s.family.empty() && s.family == w.family && w.rank > s.rank;
}

// The bound is 65535 / 4 = 16383, so varchar(255) is not a text type here while text, with 65535,
// is.
bool IsTextType(const std::string& type) {
  Width w = WidthOf(type);
  return w.family == "text" && w.rank > 65535 / 4;  // text, mediumtext, longtext
}

std::string ColumnDef(const ColumnSchema& c) {
  std::string d = "`" + c.name + "` " + c.type;
  if (c.auto_increment) d += " AUTO_INCREMENT";
  if (c.unique) d += " UNIQUE";
  return d;
}

// MySQL requires a prefix length to index a text column. At 4 bytes per utf8mb4 character, 191
// characters take 764 bytes, within InnoDB's 767-byte limit for older row formats.
std::string IndexPart(const ColumnSchema& c) {
  // A long text column is indexed by its first characters.
  return "`" + c.name + "`" + (IsTextType(c.type) ? "(191)" : "");
}

constexpr const char* kTableOptions = " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";

}  // namespace

// Reads the current state in three queries, then issues only the statements that bring it up to
// the records; it drops nothing. MySQL commits each schema change by itself, so after a failure
// the earlier ones remain, and a later run continues from there.
Error Migrate(Handle& h, std::span<const TableSchema* const> tables, MigrateReport* report,
              const std::function<void(std::string_view)>& log) {
  std::map<std::string, LiveTable> live;
  Error e = h.Query(
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, COLLATION_NAME FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE()",
      {}, [&](const Row& r) {
        // MySQL ignores case in column names, so they are stored in lower case here. The lookups
        // by c.name below therefore count on lower-case names in the schema, as ColumnName
        // produces them.
        live[r.String(0)].columns[Lower(r.String(1))] = {r.String(2), r.IsNull(3) ? "" : r.String(3)};
      });
  if (e) return e;
  e = h.Query(
      "SELECT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
      "DATABASE()",
      {}, [&](const Row& r) { live[r.String(0)].indexes.insert(r.String(1)); });
  if (e) return e;
  e = h.Query(
      "SELECT TABLE_NAME, TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
      "DATABASE() AND TABLE_TYPE = 'BASE TABLE'",
      {}, [&](const Row& r) { live[r.String(0)].collation = r.IsNull(1) ? "" : r.String(1); });
  if (e) return e;

  Error first;
  // After the first failure every further call does nothing, so the loops below need no checks of
  // their own. The log gets a statement before it runs, the report only after it succeeded.
  auto run = [&](const std::string& stmt) {
    if (first) return;
    if (log) log(stmt);
    if (Error err = h.Exec(stmt)) {
      first = err;
      if (log) log("failed: " + err.Text());
      return;
    }
    if (report) report->statements.push_back(stmt);
  };

  for (const TableSchema* t : tables) {
    if (first) break;
    auto it = live.find(t->name);
    if (it == live.end() || it->second.columns.empty()) {
      std::string stmt = "CREATE TABLE `" + t->name + "` (";
      for (size_t i = 0; i < t->columns.size(); ++i) {
        if (i) stmt += ",";
        stmt += ColumnDef(t->columns[i]);
      }
      // Belongs in the same statement as the columns, because MySQL accepts an AUTO_INCREMENT
      // column only if it is a key.
      stmt += ",PRIMARY KEY (`" + t->key + "`)";
      for (const auto& c : t->columns)
        if (c.index) stmt += ",INDEX `" + c.index_name + "` (" + IndexPart(c) + ")";
      stmt += ")";
      stmt += kTableOptions;
      run(stmt);
      // The new table already has all its columns and indexes, and there may be no live entry to
      // compare with.
      continue;
    }
    LiveTable& lt = it->second;
    auto utf8mb4 = [](const std::string& coll) { return Lower(coll).rfind("utf8mb4", 0) == 0; };
    if (!lt.collation.empty() && !utf8mb4(lt.collation)) {
      // A table of the 3-byte utf8 cannot store 4-byte characters. Its text columns move to
      // utf8mb4 one by one with their own types (a table-wide conversion would also turn text
      // into mediumtext); the bytes of stored texts stay as they are.
      std::string stmt = "ALTER TABLE `" + t->name + "` DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";
      for (const auto& c : t->columns) {
        auto lc = lt.columns.find(c.name);
        // Skips columns that are missing, which are added further down under the new default,
        // those without text and those already in utf8mb4.
        if (lc == lt.columns.end() || lc->second.collation.empty() || utf8mb4(lc->second.collation)) continue;
        // Widens in the same step where needed: a stored varchar(64) becomes the record's
        // varchar(255), but a stored mediumtext keeps its type.
        const std::string type = Narrower(lc->second.type, c.type) ? c.type : lc->second.type;
        stmt += ", MODIFY COLUMN `" + c.name + "` " + type + " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci";
        // Keeps the loop below from seeing the old type and widening the column a second time.
        lc->second.type = type;
      }
      run(stmt);
    }
    for (const auto& c : t->columns) {
      auto lc = lt.columns.find(c.name);
      if (lc == lt.columns.end()) {
        run("ALTER TABLE `" + t->name + "` ADD COLUMN " + ColumnDef(c));
      } else if (Narrower(lc->second.type, c.type)) {
        // MODIFY replaces the whole definition, so AUTO_INCREMENT must be repeated or it would be
        // lost. UNIQUE is not repeated, as that would create another index.
        run("ALTER TABLE `" + t->name + "` MODIFY COLUMN `" + c.name + "` " + c.type +
            (c.auto_increment ? " AUTO_INCREMENT" : ""));
      }
    }
    // Runs after the columns are in place, since an index may cover one just added. Indexes are
    // compared by name alone, so a changed definition under an old name is not noticed.
    for (const auto& c : t->columns)
      if (c.index && !lt.indexes.count(c.index_name))
        run("CREATE INDEX `" + c.index_name + "` ON `" + t->name + "` (" + IndexPart(c) + ")");
  }
  return first;
}

}  // namespace sql
