// A small MariaDB layer: a connection pool over Connector/C that runs prepared statements only,
// a record mapping (base model, column naming, type map, soft delete, full-save and column-subset
// updates) and a schema migration that inspects the live schema and adds what is missing.
//
// A record is a struct that lists its fields once:
//
//   struct Flavor : sql::Model {
//     static constexpr const char* kTable = "flavors";
//     uint32_t QuenlorID = 0;
//     std::string Name;
//     template <class V> void Fields(V& v) {
//       v("QuenlorID", QuenlorID, {.index = true});
//       v("Name", Name);
//     }
//   };
//
// Field names become column names by the naming rule of ColumnName(); the C++ type gives the
// column type unless the field names one ({.type = "text"}). Conditions and orderings are SQL
// fragments written in code; every value is a bound parameter.
#pragma once

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace sql {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using NullTime = std::optional<Time>;

// The current time at the precision that a "datetime" column keeps (whole seconds), so that a
// record holds after a write what a read gives back.
Time Now();

// Errors are the project's shared error value; a one-row read that matched no row fails with
// Error::NotFound() ("record not found").
using base::Error;
using base::kRecordNotFound;
template <class T>
using Result = base::Result<T>;

// A value bound to a statement parameter. Optionals bind NULL when empty.
class Value {
 public:
  using Variant = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, Time>;
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool v) : v_(v) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                    // NOLINT
  Value(std::string v) : v_(std::move(v)) {}    // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}  // NOLINT
  Value(Time v) : v_(v) {}                      // NOLINT
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Value(*v);
  }
  const Variant& get() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Variant v_;
};

using Args = std::initializer_list<Value>;

// One row of a result, read by column position.
class Row {
 public:
  virtual ~Row() = default;
  virtual size_t size() const = 0;
  virtual bool IsNull(size_t i) const = 0;
  virtual int64_t Int(size_t i) const = 0;
  virtual uint64_t UInt(size_t i) const = 0;
  virtual double Double(size_t i) const = 0;
  virtual std::string String(size_t i) const = 0;
  // String(i) into `out`, reusing its storage.
  virtual void StringInto(size_t i, std::string& out) const { out = String(i); }
  virtual Time GetTime(size_t i) const = 0;
};

struct ExecResult {
  uint64_t affected = 0;   // rows matched by an UPDATE, removed by a DELETE, inserted by INSERT
  uint64_t insert_id = 0;  // the AUTO_INCREMENT value of an INSERT
};

// What every query and write runs on: the pool (DB) or one transaction (Tx).
class Handle {
 public:
  virtual ~Handle() = default;
  virtual Error Exec(std::string_view query, std::span<const Value> args, ExecResult* res) = 0;
  virtual Error Query(std::string_view query, std::span<const Value> args,
                      const std::function<void(const Row&)>& row) = 0;

  Error Exec(std::string_view query, Args args = {}, ExecResult* res = nullptr) {
    return Exec(query, std::span<const Value>(args.begin(), args.size()), res);
  }
  Error Query(std::string_view query, Args args, const std::function<void(const Row&)>& row) {
    return Query(query, std::span<const Value>(args.begin(), args.size()), row);
  }
};

// How to reach the server. Port 0 is the client library's default (3306, or MYSQL_TCP_PORT).
struct Options {
  std::string user;
  std::string password;
  std::string database;
  std::string host = "127.0.0.1";
  unsigned port = 0;
  std::string unix_socket;  // used instead of host and port when set
  std::string charset = "utf8mb4";
  size_t max_open = 64;          // connections open at once; callers beyond wait
  unsigned connect_timeout = 5;  // seconds
};

// Reads a data source of the form user:password@[tcp(host:port)]/database?key=value&...
// The password is taken verbatim (it may hold ":", "@", "/" or "%"). Of the parameters only
// "charset" is used; a "utf8" charset is taken as utf8mb4 so that 4-byte characters survive.
base::Result<Options> ParseDSN(std::string_view dsn);

class Conn;
class Tx;

// The connection pool. Thread-safe: each statement borrows a connection for its run. A
// connection that the server has dropped (restart, time-out) is replaced: a connection that
// sat idle is checked before use, and a statement that failed because the connection was gone
// before it was sent (or any read) is run once more on a new connection. A statement the server
// undid whole (a deadlock, or a certification conflict on a cluster node: error 1213) is run
// again, a few times at most.
class DB : public Handle {
 public:
  DB();
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Sets the options and opens one connection to test them. On failure the error is returned
  // and the pool stays usable: later statements try to connect again.
  Error Open(const Options& opts);
  // Closes every idle connection; the pool opens new ones when used again.
  void Close();
  Error Ping();
  // Runs right after the first connection that succeeds (also when that is a later
  // reconnection after Open failed); statements of other threads wait until it has ended. A
  // hook that returns an error runs again with the next new connection.
  void OnFirstConnect(std::function<Error(DB&)> fn);
  // Logs every statement text when set (migrations use it).
  void SetStatementLog(std::function<void(std::string_view)> log);

  using Handle::Exec;
  using Handle::Query;
  Error Exec(std::string_view query, std::span<const Value> args, ExecResult* res) override;
  Error Query(std::string_view query, std::span<const Value> args,
              const std::function<void(const Row&)>& row) override;

  // Starts a transaction on a connection of its own. On a thread with a Batch of this pool,
  // the batch commits first, so that the new transaction never waits on its locks.
  base::Result<std::unique_ptr<Tx>> Begin();

  // While it lives, the statements this thread sends to the pool run on one connection, and
  // their writes in transactions of at most `writes` rows each (a statement counts the rows it
  // wrote or matched, at least one; one that fails counts none): a mirror that writes
  // thousands of rows commits (and flushes its log) a few times, not once per row, and holds
  // its row locks briefly. Reads see the batch's own writes; other connections see them at the
  // next commit. A write that fails is undone alone (the server rolls back the statement), the
  // other writes of its transaction stay. When the connection is lost, or the server rolls the
  // whole transaction back (a deadlock), the writes since the last commit are lost with it: the
  // statement that met it returns the error, and later statements start anew. Commits when
  // destroyed; one batch per thread and pool (an inner one does nothing).
  class Batch {
   public:
    Batch(DB& db, size_t writes);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Commits the open transaction, if any; the batch goes on.
    Error Commit();
    // Commits the open transactions of every batch of this thread (before it waits on
    // something slow, so that no row lock is held meanwhile); the first failure.
    static Error CommitThisThread();

    struct State;

   private:
    DB& db_;
    std::unique_ptr<State> state_;  // null for an inner batch
  };

  size_t OpenConnections() const;

  struct Impl;

 private:
  friend class Tx;
  std::unique_ptr<Impl> impl_;
};

// A transaction: every statement runs on its one connection. Rolled back when destroyed
// without Commit. When the server rolls it back whole (a deadlock, a cluster node's
// certification conflict, a lost connection), every later statement and Commit return that
// error: nothing after it is written on its own, and the caller sees that nothing was kept.
class Tx : public Handle {
 public:
  ~Tx() override;
  Error Commit();
  Error Rollback();

  using Handle::Exec;
  using Handle::Query;
  Error Exec(std::string_view query, std::span<const Value> args, ExecResult* res) override;
  Error Query(std::string_view query, std::span<const Value> args,
              const std::function<void(const Row&)>& row) override;

 private:
  friend class DB;
  Tx(DB* db, std::unique_ptr<Conn> c);
  Error Note(Error e);
  Error Undone() const;
  DB* db_;
  std::unique_ptr<Conn> conn_;
  bool done_ = false;
  Error undone_;  // the error with which the server rolled the whole transaction back
};

// ---------------------------------------------------------------------------------------------
// Naming

// A field name in snake case: known initialisms (ID, URL, VM, CPU, ...) become words of their
// own, other runs of capitals one word, digits stay with the word before them:
// "QuenlorID" -> "quenlor_id", "VMCPUs" -> "vm_cpus", "CIDR" -> "c_id_r", "Time12H" -> "time12_h".
std::string ColumnName(std::string_view field);
// "?,?,...,?": the placeholders of a list of n values (an IN list, say).
std::string Placeholders(size_t n);
// A record name as a table name: snake case, made plural ("Policy" -> "policies",
// "Status" -> "statuses", "News" -> "news").
std::string TableName(std::string_view record);

// ---------------------------------------------------------------------------------------------
// Records

// The base model that almost every record begins with.
struct Model {
  uint32_t ID = 0;
  NullTime CreatedAt;
  NullTime UpdatedAt;
  NullTime DeletedAt;
};

// What a field says about its column beyond its name and C++ type.
struct Opt {
  const char* column = nullptr;  // explicit column name
  const char* type = nullptr;    // explicit column type ("text", "mediumtext", "json", ...)
  bool index = false;            // plain index "idx_<table>_<column>"
  const char* index_name = nullptr;
  bool unique = false;  // UNIQUE column constraint
  bool auto_increment = false;  // the key of a record without the base model
  const char* json = nullptr;   // the key of the field in a served or decoded JSON object
                                // (default: the column name); "-" keeps the field out of JSON
};

struct ColumnSchema {
  std::string name;
  std::string type;  // as written in CREATE TABLE
  bool index = false;
  std::string index_name;
  bool unique = false;
  bool primary = false;
  bool auto_increment = false;
};

struct TableSchema {
  std::string name;
  std::vector<ColumnSchema> columns;
  bool has_model = false;  // ID / created_at / updated_at / deleted_at; soft delete
  std::string key;         // the primary key column
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
std::string DefaultType() {
  if constexpr (is_optional<T>::value) {
    return DefaultType<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "varchar(255)";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "datetime";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "double";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return "int";  // a signed 32-bit column; 64-bit columns name "bigint"
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) <= 4) {
    return "int unsigned";
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return "bigint unsigned";
  } else {
    static_assert(sizeof(T) == 0, "no column type for this field type");
  }
}

// Reads column i of a row into a field.
template <class T>
void Read(const Row& r, size_t i, T& out) {
  if constexpr (is_optional<T>::value) {
    if (r.IsNull(i)) {
      out.reset();
    } else {
      typename T::value_type v{};
      Read(r, i, v);
      out = std::move(v);
    }
  } else if (r.IsNull(i)) {
    if constexpr (std::is_same_v<T, std::string>)
      out.clear();  // keeps the storage of a record read into again
    else
      out = T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    r.StringInto(i, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = r.Int(i) != 0;
  } else if constexpr (std::is_same_v<T, Time>) {
    out = r.GetTime(i);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(r.Double(i));
  } else if constexpr (std::is_signed_v<T>) {
    out = static_cast<T>(r.Int(i));
  } else {
    out = static_cast<T>(r.UInt(i));
  }
}

struct SchemaVisitor {
  TableSchema* t;
  std::vector<std::string>* fields;  // the field names, in the order of Fields()
  template <class T>
  void operator()(const char* field, T&, Opt o = {}) {
    fields->emplace_back(field);
    ColumnSchema c;
    c.name = o.column ? o.column : ColumnName(field);
    c.type = o.type ? o.type : DefaultType<T>();
    c.index = o.index || o.index_name;
    if (c.index) c.index_name = o.index_name ? o.index_name : "idx_" + t->name + "_" + c.name;
    c.unique = o.unique;
    c.auto_increment = o.auto_increment;
    t->columns.push_back(std::move(c));
  }
};

struct BindVisitor {
  std::vector<Value>* out;
  template <class T>
  void operator()(const char*, T& v, Opt o = {}) {
    if constexpr (std::is_same_v<T, std::string>) {
      // An empty text is not a JSON document: a json column holds NULL for it instead, which
      // reads back as the empty text.
      if (v.empty() && o.type && std::string_view(o.type) == "json") {
        out->emplace_back();
        return;
      }
    }
    out->emplace_back(v);
  }
};

// Binds the fields whose position in Fields() is selected.
struct SubsetBindVisitor {
  const std::vector<bool>* selected;
  BindVisitor bind;
  size_t i = 0;
  template <class T>
  void operator()(const char* field, T& v, Opt o = {}) {
    if ((*selected)[i++]) bind(field, v, o);
  }
};

// Finds the field that lives at an address (of a probe record) and gives its column.
struct ColumnFinder {
  const void* target;
  std::string column;
  template <class T>
  void operator()(const char* field, T& v, Opt o = {}) {
    if (static_cast<const void*>(&v) == target) column = o.column ? o.column : ColumnName(field);
  }
};

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

struct ReadVisitor {
  const Row* row;
  size_t i;
  template <class T>
  void operator()(const char*, T& v, Opt = {}) {
    Read(*row, i++, v);
  }
};

template <class R>
constexpr bool HasModel = std::is_base_of_v<Model, R>;

// The statements of one record type, built once.
struct Statements {
  std::string select_list;  // "`id`,`created_at`,..."
  std::string insert;       // without id
  std::string insert_with_id;
  std::string update;  // every column but id, then WHERE id = ?
  std::string update_keep_created;
  std::string soft_delete;
  std::string hard_delete;
};
Statements BuildStatements(const TableSchema& t);

// The texts of column-subset updates of one record type, built on first use of each set of
// fields. Only so many sets are kept: a caller that names fields from outside input (the keys
// of a request body) cannot grow the cache without bound; further sets are built at each use.
class SubsetUpdates {
 public:
  static constexpr size_t kMaxCached = 64;
  // "UPDATE `t` SET [`updated_at`=?,]`c`=?,... WHERE `key` = ?[ AND `deleted_at` IS NULL]" for
  // the selected fields (by their position in Fields()), in the order of Fields().
  std::string Text(const TableSchema& t, const std::vector<bool>& selected) const;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::vector<bool>, std::string> texts_;
};

// Marks the named fields (names as written in Fields()) in `selected`. An empty list, a name
// that is no field, or the key field of a record without the base model is an error.
Error SelectFields(const TableSchema& t, const std::vector<std::string>& fields,
                   std::span<const std::string_view> names, std::vector<bool>* selected);

template <class R>
struct MetaOf {
  TableSchema schema;
  Statements stmts;
  std::vector<std::string> fields;  // the names Fields() gives, in its order
  SubsetUpdates subset;
  MetaOf() {
    schema.name = R::kTable;
    if constexpr (HasModel<R>) {
      schema.has_model = true;
      schema.key = "id";
      auto col = [&](const char* name, const char* type) -> ColumnSchema& {
        schema.columns.emplace_back();
        schema.columns.back().name = name;
        schema.columns.back().type = type;
        return schema.columns.back();
      };
      col("id", "int unsigned").auto_increment = true;
      col("created_at", "datetime");
      col("updated_at", "datetime");
      ColumnSchema& del = col("deleted_at", "datetime");
      del.index = true;
      del.index_name = "idx_" + schema.name + "_deleted_at";
    } else {
      schema.key = R::kKey;
    }
    R probe{};
    SchemaVisitor v{&schema, &fields};
    probe.Fields(v);
    for (auto& c : schema.columns)
      if (c.name == schema.key) c.primary = true;
    stmts = BuildStatements(schema);
  }
};

template <class R>
const MetaOf<R>& Meta() {
  static const MetaOf<R> m;
  return m;
}

template <class R>
void BindAll(R& r, std::vector<Value>& out, bool with_id) {
  if constexpr (HasModel<R>) {
    if (with_id) out.emplace_back(r.ID);
    out.emplace_back(r.CreatedAt);
    out.emplace_back(r.UpdatedAt);
    out.emplace_back(r.DeletedAt);
  }
  BindVisitor v{&out};
  r.Fields(v);
}

template <class R>
void ReadAll(const Row& row, R& r) {
  size_t i = 0;
  if constexpr (HasModel<R>) {
    Read(row, 0, r.ID);
    Read(row, 1, r.CreatedAt);
    Read(row, 2, r.UpdatedAt);
    Read(row, 3, r.DeletedAt);
    i = 4;
  }
  ReadVisitor v{&row, i};
  r.Fields(v);
}

// "INSERT INTO `t` (...) VALUES (?,...),(?,...),..." for `rows` rows, with or without the id.
std::string MultiInsertSQL(const TableSchema& t, bool with_id, size_t rows);

// The multi-row insert texts of one record type: one per row count that CreateMany sends
// (powers of two up to kCreateManyRows), built on first use.
template <class R>
const std::string& MultiInsertText(bool with_id, size_t rows);

// True when the rows of one multi-row INSERT get consecutive AUTO_INCREMENT values (an
// increment of 1 and a lock mode other than "interleaved"); read from the server once.
Result<bool> ConsecutiveInsertIDs(Handle& h);

std::string SelectSQL(const TableSchema& t, const Statements& s, std::string_view where,
                      std::string_view order, bool live_only, int limit);
std::string DeleteWhereSQL(const TableSchema& t, std::string_view where, bool hard);

}  // namespace detail

// The schema of a record type (its table, columns and indexes).
template <class R>
const TableSchema& SchemaOf() {
  return detail::Meta<R>().schema;
}

// The column of one of the fields that a record's Fields() lists, named by its member:
// ColumnOf<&Node::QuenlorID>() is "quenlor_id". Empty for a member that Fields() does not list
// (the base model's fields among them).
template <auto Member>
const std::string& ColumnOf() {
  using R = typename detail::MemberOf<decltype(Member)>::Class;
  static const std::string column = [] {
    R probe{};
    detail::ColumnFinder v{&(probe.*Member), {}};
    probe.Fields(v);
    return v.column;
  }();
  return column;
}

// Inserts the record. For a record with the base model an empty CreatedAt and UpdatedAt are
// set to now, and the ID the database assigns is written back.
template <class R>
Error Create(Handle& h, R& r) {
  const auto& m = detail::Meta<R>();
  std::vector<Value> args;
  bool with_id = false;
  if constexpr (detail::HasModel<R>) {
    Time now = Now();
    if (!r.CreatedAt) r.CreatedAt = now;
    if (!r.UpdatedAt) r.UpdatedAt = now;
    with_id = r.ID != 0;
  } else {
    with_id = true;
  }
  detail::BindAll(r, args, with_id);
  ExecResult res;
  Error e = h.Exec(with_id ? m.stmts.insert_with_id : m.stmts.insert, args, &res);
  if (e) return e;
  if constexpr (detail::HasModel<R>) {
    if (r.ID == 0) r.ID = static_cast<uint32_t>(res.insert_id);
  } else if constexpr (requires { r.SetInsertID(uint64_t{}); }) {
    if (res.insert_id) r.SetInsertID(res.insert_id);
  }
  return {};
}

// The most rows one statement of CreateMany inserts.
inline constexpr size_t kCreateManyRows = 128;

// Inserts the records as Create does, with multi-row INSERTs of up to kCreateManyRows rows: a
// mirror that adds thousands of rows sends a few statements, not one per row. The statements
// have fixed row counts (powers of two), so that few texts are prepared. Records with the base
// model and ID 0 get the IDs the database assigns (when the server cannot promise consecutive
// IDs for one statement, those records go one per statement). A failing statement ends the
// run: the records before it are stored, that statement's and the later ones are not;
// `stored` (when given) counts the records stored, always a prefix of `rs`.
template <class R>
Error CreateMany(Handle& h, std::span<R> rs, size_t* stored = nullptr) {
  const auto& m = detail::Meta<R>();
  if (stored) *stored = 0;
  // Whether the database's ID is written back to the record.
  auto needsID = [](const R& r) {
    if constexpr (detail::HasModel<R>) {
      return r.ID == 0;
    } else {
      return requires(R & x) { x.SetInsertID(uint64_t{}); };
    }
  };
  auto withID = [](const R& r) {
    if constexpr (detail::HasModel<R>) {
      return r.ID != 0;
    } else {
      return true;
    }
  };
  bool consecutive = true;
  bool anyID = false;
  for (const R& r : rs) anyID = anyID || needsID(r);
  if (anyID) {
    auto [ok, err] = detail::ConsecutiveInsertIDs(h);
    if (err) return err;
    consecutive = ok;
  }
  if constexpr (detail::HasModel<R>) {
    const Time now = Now();
    for (R& r : rs) {
      if (!r.CreatedAt) r.CreatedAt = now;
      if (!r.UpdatedAt) r.UpdatedAt = now;
    }
  }
  std::vector<Value> args;
  size_t i = 0;
  while (i < rs.size()) {
    const bool with_id = withID(rs[i]);
    size_t run = 1;
    while (i + run < rs.size() && run < kCreateManyRows && withID(rs[i + run]) == with_id) ++run;
    if (!consecutive && needsID(rs[i])) run = 1;
    size_t n = 1;
    while (n * 2 <= run) n *= 2;
    args.clear();
    args.reserve(n * m.schema.columns.size());
    for (size_t k = 0; k < n; ++k) detail::BindAll(rs[i + k], args, with_id);
    ExecResult res;
    if (Error e = h.Exec(n == 1 ? (with_id ? m.stmts.insert_with_id : m.stmts.insert)
                                : detail::MultiInsertText<R>(with_id, n),
                         args, &res))
      return e;
    if (res.insert_id) {
      for (size_t k = 0; k < n; ++k) {
        R& r = rs[i + k];
        if constexpr (detail::HasModel<R>) {
          if (r.ID == 0) r.ID = static_cast<uint32_t>(res.insert_id + k);
        } else if constexpr (requires { r.SetInsertID(uint64_t{}); }) {
          r.SetInsertID(res.insert_id + k);
        }
      }
    }
    i += n;
    if (stored) *stored = i;
  }
  return {};
}
template <class R>
Error CreateMany(Handle& h, std::vector<R>& rs, size_t* stored = nullptr) {
  return CreateMany(h, std::span<R>(rs), stored);
}

// A full save: every column is written to the live row with the record's ID (an empty
// CreatedAt keeps the stored time) and UpdatedAt becomes now. A record with ID 0, or one whose
// live row does not exist, is inserted (under its ID when it has one: a soft-deleted row with
// that ID makes this fail with a duplicate key).
template <class R>
  requires detail::HasModel<R>
Error Save(Handle& h, R& r) {
  if (r.ID == 0) return Create(h, r);
  const auto& m = detail::Meta<R>();
  r.UpdatedAt = Now();
  std::vector<Value> args;
  args.reserve(m.schema.columns.size() + 1);
  const bool keep_created = !r.CreatedAt;
  if (keep_created) {
    detail::BindAll(r, args, false);
    args.erase(args.begin());  // created_at
  } else {
    detail::BindAll(r, args, false);
  }
  args.emplace_back(r.ID);
  ExecResult res;
  Error e = h.Exec(keep_created ? m.stmts.update_keep_created : m.stmts.update, args, &res);
  if (e) return e;
  if (res.affected > 0) return {};
  return Create(h, r);
}

// A column-subset update: writes only the named fields of the record to its row, so that a
// concurrent change of the other columns survives. Fields are named as Fields() writes them
// ("Name", "QuenlorID"), not by column. The row is the live one with the record's ID (for a
// record without the base model: the row with its key), and a record with the base model has
// its updated_at set to now as well; the other base-model fields are never written and cannot
// be named. An empty list, or a name that is not a field of the record, is an error and writes
// nothing. When no such row exists (also: soft-deleted, or ID 0) the not-found error is
// returned and nothing is inserted. The connection counts matched rather than changed rows, so
// a row that already holds the values is found.
template <class R>
Error Update(Handle& h, R& r, std::span<const std::string_view> fields) {
  const auto& m = detail::Meta<R>();
  std::vector<bool> selected;
  if (Error e = detail::SelectFields(m.schema, m.fields, fields, &selected)) return e;
  std::vector<Value> args;
  args.reserve(fields.size() + 2);
  Time now{};
  if constexpr (detail::HasModel<R>) {
    if (r.ID == 0) return Error::NotFound();
    now = Now();
    args.emplace_back(now);
  }
  detail::SubsetBindVisitor v{&selected, {&args}};
  r.Fields(v);
  if constexpr (detail::HasModel<R>) {
    args.emplace_back(r.ID);
  } else {
    args.push_back(r.KeyValue());
  }
  ExecResult res;
  if (Error e = h.Exec(m.subset.Text(m.schema, selected), args, &res)) return e;
  if (res.affected == 0) return Error::NotFound();
  if constexpr (detail::HasModel<R>) r.UpdatedAt = now;
  return {};
}
template <class R>
Error Update(Handle& h, R& r, std::initializer_list<std::string_view> fields) {
  return Update(h, r, std::span<const std::string_view>(fields.begin(), fields.size()));
}
template <class R>
Error Update(Handle& h, R& r, const std::vector<std::string>& fields) {
  std::vector<std::string_view> names(fields.begin(), fields.end());
  return Update(h, r, std::span<const std::string_view>(names));
}

// Soft delete: sets deleted_at of the live row. A record that was never stored deletes nothing.
template <class R>
  requires detail::HasModel<R>
Error SoftDelete(Handle& h, R& r) {
  if (r.ID == 0) return {};
  Time now = Now();
  Error e = h.Exec(detail::Meta<R>().stmts.soft_delete, {now, r.ID});
  if (!e) r.DeletedAt = now;
  return e;
}

// Removes the record's row (soft-deleted or not).
template <class R>
Error HardDelete(Handle& h, R& r) {
  std::vector<Value> key;
  if constexpr (detail::HasModel<R>) {
    if (r.ID == 0) return {};
    key.emplace_back(r.ID);
  } else {
    key.push_back(r.KeyValue());
  }
  return h.Exec(detail::Meta<R>().stmts.hard_delete, key, nullptr);
}

// Reads every live row matching `where` (an SQL condition with "?" placeholders; empty for
// all rows), in `order` (an ORDER BY list; empty for the server's order). On failure `out` is
// empty: rows read before a connection broke are no answer.
template <class R>
Error Find(Handle& h, std::vector<R>& out, std::string_view where, std::string_view order,
           std::span<const Value> args, int limit = 0) {
  const auto& m = detail::Meta<R>();
  out.clear();
  Error e = h.Query(detail::SelectSQL(m.schema, m.stmts, where, order, true, limit), args,
                    [&](const Row& row) {
                      out.emplace_back();
                      detail::ReadAll(row, out.back());
                    });
  if (e) out.clear();
  return e;
}
template <class R>
Error Find(Handle& h, std::vector<R>& out, std::string_view where, std::string_view order = {},
           Args args = {}) {
  return Find(h, out, where, order, std::span<const Value>(args.begin(), args.size()));
}

// Reads every live row matching `where`, in `order`, handing each to `each` as it arrives without
// keeping a list: the one record is read into again for every row, so that long lists cost no
// allocation per row. `each` must not keep references into the record. A failure can come after
// some rows were handed on.
template <class R, class F>
Error Each(Handle& h, std::string_view where, std::string_view order, std::span<const Value> args, F&& each) {
  const auto& m = detail::Meta<R>();
  R rec{};
  return h.Query(detail::SelectSQL(m.schema, m.stmts, where, order, true, 0), args, [&](const Row& row) {
    detail::ReadAll(row, rec);
    each(static_cast<const R&>(rec));
  });
}
template <class R, class F>
Error Each(Handle& h, std::string_view where, std::string_view order, Args args, F&& each) {
  return Each<R>(h, where, order, std::span<const Value>(args.begin(), args.size()), std::forward<F>(each));
}

// Reads one live row matching `where`: when several match, the last one the server returns;
// when none does, the not-found error (and `out` is left empty). With an `order`, the first row
// in that order.
template <class R>
Error Get(Handle& h, R& out, std::string_view where, Args args = {}, std::string_view order = {}) {
  const auto& m = detail::Meta<R>();
  bool found = false;
  R last{};
  Error e = h.Query(detail::SelectSQL(m.schema, m.stmts, where, order, true, order.empty() ? 0 : 1),
                    std::span<const Value>(args.begin(), args.size()), [&](const Row& row) {
                      last = R{};
                      detail::ReadAll(row, last);
                      found = true;
                    });
  if (e) {
    out = R{};
    return e;
  }
  if (!found) {
    out = R{};
    return Error::NotFound();
  }
  out = std::move(last);
  return {};
}

namespace detail {
template <class R>
const std::string& MultiInsertText(bool with_id, size_t rows) {
  // Indexed by with_id and log2(rows); rows is a power of two up to kCreateManyRows.
  constexpr size_t kSizes = std::bit_width(kCreateManyRows);
  static std::once_flag once[2][kSizes];
  static std::string text[2][kSizes];
  const size_t k = std::bit_width(rows) - 1;
  std::call_once(once[with_id][k], [&] { text[with_id][k] = MultiInsertSQL(Meta<R>().schema, with_id, rows); });
  return text[with_id][k];
}
}  // namespace detail

// Soft-deletes every live row matching `where`.
template <class R>
  requires detail::HasModel<R>
Error SoftDeleteWhere(Handle& h, std::string_view where, Args args = {},
                      uint64_t* affected = nullptr) {
  std::vector<Value> all;
  all.reserve(args.size() + 1);
  all.emplace_back(Now());
  all.insert(all.end(), args.begin(), args.end());
  ExecResult res;
  Error e = h.Exec(detail::DeleteWhereSQL(SchemaOf<R>(), where, false), all, &res);
  if (affected) *affected = res.affected;
  return e;
}

// Removes every row matching `where`, soft-deleted ones included.
template <class R>
Error HardDeleteWhere(Handle& h, std::string_view where, Args args = {},
                      uint64_t* affected = nullptr) {
  ExecResult res;
  Error e = h.Exec(detail::DeleteWhereSQL(SchemaOf<R>(), where, true),
                   std::span<const Value>(args.begin(), args.size()), &res);
  if (affected) *affected = res.affected;
  return e;
}

// Removes rows soft-deleted before `before` from a table with the base model.
Error PurgeSoftDeleted(Handle& h, const TableSchema& t, Time before, uint64_t* affected = nullptr);

// Escapes "%", "_" and "\" of a text so that it matches itself inside a LIKE pattern.
std::string EscapeLike(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Migration

// What a migration did.
struct MigrateReport {
  std::vector<std::string> statements;  // every change made, in order
};

// Brings the tables up to date, in the order given: creates a missing table with its columns,
// primary key, indexes and UNIQUE keys; to an existing table adds each missing column and then
// each missing index, and widens a column whose stored type is narrower than the record's
// (int to bigint, varchar(255) to text, text to mediumtext), which keeps every stored value.
// Tables are made with the utf8mb4 character set; an existing table in another character set
// is converted to it. Nothing is dropped or renamed. The first statement that fails ends the
// changes (the error is returned); the tables after it are not altered.
Error Migrate(Handle& h, std::span<const TableSchema* const> tables, MigrateReport* report = nullptr,
              const std::function<void(std::string_view)>& log = nullptr);

}  // namespace sql
