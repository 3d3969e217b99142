// The server's database: the one process-wide handle, the start-up that opens and migrates it,
// the list of every table, and the one wording of every database error.
//
// Every query and write function of this package takes a handle first (the shared DBHandle,
// or a transaction) and returns its result together with a base::Error:
//
//   auto [user, err] = db::GetUserByUsername(db::DBHandle, "alice");
//   if (err) ...                       // "DB: Could not find users: record not found"
//   user.Company = "ACME";
//   if (auto err = user.Update(db::DBHandle)) ...             // every column
//   if (auto err = db::updateFields(db::DBHandle, user, "users", {"Company"})) ...  // only these
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sql/sql.hpp"
#include "errors/errors.hpp"

namespace confs {
struct Configuration;
}

namespace db {

using Handle = sql::Handle;
using sql::NullTime;
using sql::Time;

// The one database handle of the process, shared by every thread.
extern sql::DB DBHandle;

// Loads ".env", opens the database "jorv2" with the configured user and password and migrates
// AllTables. A failure is logged and the start goes on; when the database was not reachable,
// the migration runs at the first connection that succeeds later.
void Start(const confs::Configuration& conf);
// The same against explicit options (tests and tools).
void StartWith(const sql::Options& opts);

// How the server reaches its database: "jorv2" over TCP at 127.0.0.1 on the client's default
// port, with the configured user and password.
sql::Options ConnectionOptions(const confs::Configuration& conf);

// Loads a ".env" file into the environment; variables already set keep their value. The
// reason of a failure to read the file is printed on standard output without a line end.
void LoadDotEnv(const std::string& path = ".env");

// Every table in the order of migration and of the purge of old soft-deleted rows.
const std::vector<const sql::TableSchema*>& AllTables();
// Migrates AllTables on a handle, logging every statement it runs.
base::Error MigrateAll(Handle& tx);

// The error wordings of the layer. Each takes the cause and the entity word the caller names
// and returns no error when the cause is empty.
struct ErrorStruct {
  // "DB: Could not create <what>: <cause>"; logged.
  static base::Error ErrCreate(const base::Error& err, std::string_view what);
  // "DB: Could not update <what>: <cause>"; logged.
  static base::Error ErrUpdate(const base::Error& err, std::string_view what);
  // "DB: Could not delete <what>: <cause>"; logged.
  static base::Error ErrDelete(const base::Error& err, std::string_view what);
  // "DB: Could not find <what>: <cause>"; not logged.
  static base::Error ErrNotFound(const base::Error& err, std::string_view what);
  // "DB: List of <what> is empty.: <cause>"; not logged.
  static base::Error ErrIsEmpty(const base::Error& err, std::string_view what);
};

// "DB: " + message + ": " + cause; no error for an empty cause.
base::Error wrapDBErr(const base::Error& err, const std::string& message);

// True when a database error of this package means that no row matched.
bool IsRecordNotFound(const base::Error& err);
// A read that failed otherwise than by finding no row: the database is in trouble, and the caller
// fails with the error instead of taking the row for missing.
bool ReadFailed(const base::Error& err);
// What a caller answers for a read that did not give its row: its own `missing` refusal when no
// row matched, the database's error with status 500 when the read failed. Never a missing row
// for a database in trouble.
base::Error MissingOrFailed(const base::Error& err, base::Error missing);
// The answer for a list read: the database's error with status 500 when the read failed, none
// when it succeeded or matched no row (an empty list is then the answer).
base::Error ListFailed(const base::Error& err);

// ---- building blocks of the record functions ----

// The wording a read reports its failures with.
using Wording = base::Error (*)(const base::Error&, std::string_view);

template <class R>
base::Result<R> readOne(Wording wording, Handle& tx, std::string_view what, std::string_view where,
                                   sql::Args args, std::string_view order) {
  R r{};
  base::Error e = sql::Get(tx, r, where, args, order);
  return {std::move(r), wording(e, what)};
}
template <class R>
base::Result<std::vector<R>> readList(Wording wording, Handle& tx, std::string_view what,
                                                 std::string_view where, std::string_view order, sql::Args args) {
  std::vector<R> out;
  base::Error e = sql::Find(tx, out, where, order, args);
  return {std::move(out), wording(e, what)};
}

// One row (the not-found wording) and a list.
template <class R>
base::Result<R> getOne(Handle& tx, std::string_view what, std::string_view where,
                                  sql::Args args = {}, std::string_view order = {}) {
  return readOne<R>(&ErrorStruct::ErrNotFound, tx, what, where, args, order);
}
template <class R>
base::Result<std::vector<R>> getList(Handle& tx, std::string_view what, std::string_view where,
                                                std::string_view order = {}, sql::Args args = {}) {
  return readList<R>(&ErrorStruct::ErrNotFound, tx, what, where, order, args);
}
// The same two with the list wording ("DB: List of <what> is empty.") for every failure.
template <class R>
base::Result<R> getOneL(Handle& tx, std::string_view what, std::string_view where,
                                   sql::Args args = {}, std::string_view order = {}) {
  return readOne<R>(&ErrorStruct::ErrIsEmpty, tx, what, where, args, order);
}
template <class R>
base::Result<std::vector<R>> getListL(Handle& tx, std::string_view what, std::string_view where,
                                                 std::string_view order = {}, sql::Args args = {}) {
  return readList<R>(&ErrorStruct::ErrIsEmpty, tx, what, where, order, args);
}

// The ordering of the reads that take the lowest ID among their matches.
inline constexpr std::string_view kLowestID = "`id` ASC";

template <class R>
base::Error createRow(Handle& tx, R& r, std::string_view what) {
  return ErrorStruct::ErrCreate(sql::Create(tx, r), what);
}
template <class R>
base::Error saveRow(Handle& tx, R& r, std::string_view what) {
  return ErrorStruct::ErrUpdate(sql::Save(tx, r), what);
}
// A column-subset update under the update wording (see sql::Update: fields by their names in
// Fields(); no live row is "DB: Could not update <what>: record not found").
template <class R>
base::Error updateFields(Handle& tx, R& r, std::string_view what, std::initializer_list<std::string_view> fields) {
  static_assert(!requires { R::kSealedSecrets; }, "a record with sealed secrets updates through its own method");
  return ErrorStruct::ErrUpdate(sql::Update(tx, r, fields), what);
}
template <class R>
base::Error softDeleteRow(Handle& tx, R& r, std::string_view what) {
  return ErrorStruct::ErrDelete(sql::SoftDelete(tx, r), what);
}
template <class R>
base::Error hardDeleteRow(Handle& tx, R& r, std::string_view what) {
  return ErrorStruct::ErrDelete(sql::HardDelete(tx, r), what);
}
template <class R>
base::Error softDeleteWhere(Handle& tx, std::string_view what, std::string_view where,
                             sql::Args args) {
  return ErrorStruct::ErrDelete(sql::SoftDeleteWhere<R>(tx, where, args), what);
}
template <class R>
base::Error hardDeleteWhere(Handle& tx, std::string_view what, std::string_view where,
                             sql::Args args) {
  return ErrorStruct::ErrDelete(sql::HardDeleteWhere<R>(tx, where, args), what);
}

// Inserts the rows with multi-row statements. When a statement fails, its rows and those after
// it go one per statement, so that only the rows that cannot be stored are missing (their ID
// stays 0); returns the errors of those.
template <class R>
std::vector<base::Error> createRows(Handle& tx, std::vector<R>& rows, std::string_view what) {
  std::vector<base::Error> failed;
  size_t stored = 0;
  if (!sql::CreateMany(tx, rows, &stored)) return failed;
  for (size_t i = stored; i < rows.size(); ++i) {
    if (auto e = createRow(tx, rows[i], what)) failed.push_back(std::move(e));
  }
  return failed;
}

// ---- writes of what changed ----

namespace detail {
// Compares each field of `after` that Fields() lists with the same field of `before` (the one
// at the same place in the record) and notes the names of those that differ: nothing is copied
// or converted, as a pull compares every row it matches.
template <class R>
struct FieldDiff {
  const R* before;
  const R* after;
  std::vector<std::string>* changed;
  template <class T>
  void operator()(const char* name, T& v, sql::Opt = {}) {
    const auto at = reinterpret_cast<const char*>(&v) - reinterpret_cast<const char*>(after);
    const T& old = *reinterpret_cast<const T*>(reinterpret_cast<const char*>(before) + at);
    if (!(old == v)) changed->emplace_back(name);
  }
};
}  // namespace detail

// The names of the fields whose values differ between two records of one type.
template <class R>
std::vector<std::string> ChangedFields(const R& before, const R& after) {
  std::vector<std::string> out;
  detail::FieldDiff<R> diff{&before, &after, &out};
  const_cast<R&>(after).Fields(diff);  // the visitor only reads
  return out;
}

// Writes only the columns in which `after` differs from `before` (the row as read), so that
// what others wrote to the other columns meanwhile survives; nothing when nothing changed.
template <class R>
base::Error WriteChangedColumns(Handle& tx, const R& before, R& after, std::string_view what) {
  static_assert(!requires { R::kSealedSecrets; }, "a record with sealed secrets updates through its own method");
  auto fields = ChangedFields(before, after);
  if (fields.empty()) return {};
  return ErrorStruct::ErrUpdate(sql::Update(tx, after, fields), what);
}


// ---- records mirrored from a cluster controller ----
//
// A mirrored record holds the server's row ID of its cluster in ClusterID and the controller's
// own ID of the object in its controller-ID field: QuenlorID, unless the record names another
// member once:
//
//   static constexpr auto kControllerID = &Storage::StorageID;
//
// A pull matches the controller's list against the stored rows by (cluster, controller ID), and
// the two finders below are the reads it does that with.

template <class R>
constexpr auto ControllerIDMember() {
  if constexpr (requires { R::kControllerID; }) {
    return R::kControllerID;
  } else {
    return &R::QuenlorID;
  }
}
// The C++ type of a record's controller ID (text for some families, a number for most).
template <class R>
using ControllerIDType = typename sql::detail::MemberOf<decltype(ControllerIDMember<R>())>::Type;

// The live rows of one cluster, in the server's order. Reads fail under the wording given
// (not found by default), so a failed read is never an empty list.
template <class R>
base::Result<std::vector<R>> FindByCluster(Handle& tx, uint32_t clusterID, std::string_view what = R::kTable,
                                           Wording wording = &ErrorStruct::ErrNotFound) {
  static const std::string where = "`" + sql::ColumnOf<&R::ClusterID>() + "` = ?";
  return readList<R>(wording, tx, what, where, "", {clusterID});
}

// The live row of one cluster with this controller ID; "DB: Could not find <what>: record not
// found" when there is none. When several match, the last one the server returns, or with an
// `order` the first in it.
template <class R>
base::Result<R> FindByClusterAndControllerID(Handle& tx, uint32_t clusterID, const ControllerIDType<R>& controllerID,
                                             std::string_view what = R::kTable, std::string_view order = {}) {
  // A text ID is the controller's own and compared byte for byte: under the table's
  // case-insensitive collation "N1" would find the row of "n1".
  static const std::string where = "`" + sql::ColumnOf<&R::ClusterID>() + "` = ? AND `" +
                                   sql::ColumnOf<ControllerIDMember<R>()>() + "` = " +
                                   (std::is_same_v<ControllerIDType<R>, std::string> ? "BINARY ?" : "?");
  return getOne<R>(tx, what, where, {clusterID, controllerID}, order);
}

}  // namespace db
