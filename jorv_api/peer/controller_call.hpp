// How the server talks to a cluster's controller: the per-cluster lock, the one way a model
// operation calls the controller (load the cluster, require "enabled", hold the cluster's lock,
// send through the connector, map the answer), and the one way a mirror pulls a list from it.
//
// A model operation that follows the convention is a few lines:
//
//   return peer::CallController<Repo>(
//       ctx, clusterID, {.notFoundCode = 10125106, .notConnectedCode = 10125107},
//       {.method = "POST", .path = "api/repositories", .body = json::Dump(opts),
//        .failureLog = "Failed to create repository on cluster using port:",
//        .undecodable = "Failed to create repository on the Quenlor API"},
//       [&](const db::Cluster& cl, const peer::Response& res) -> base::Result<Repo> {
//         auto [repo, err] = peer::DecodeAnswer<Repo>(res);
//         if (err) return {{}, err};
//         ... store, serve ...
//       });
//
// and a mirror is one call of Pull with how a listed entry becomes a row.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "peer/answer_decode.hpp"
#include "peer/cluster_locks.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/db.hpp"
#include "peer/connection.hpp"
#include "json/jsonfields.hpp"
#include "json/limits.hpp"

namespace peer {

// ---- loading the cluster an operation works on ----

// The codes and texts of the two refusals before any controller call. Every call site has its
// own codes; the texts are the same nearly everywhere.
struct ClusterChecks {
  int64_t notFoundCode = 0;  // 404: no row or a row with an empty name (a failed read is a 500)
  int64_t notConnectedCode = 0;  // status not "enabled"
  int notConnectedStatus = 500;
  std::string_view notFoundMessage = "Cluster not found.";
  std::string_view notConnectedMessage = "Cluster is not connected.";
  // Logged at error before the refusal.
  std::string_view notFoundLog = "Cluster does not exist.";
  std::string_view notConnectedLog = "Cluster is not connected.";
  // false: any status passes (the operation checks it itself).
  bool requireEnabled = true;
};

// The cluster row, or a 404 when there is none to work on (not found, an empty name), a 500 with
// the database's error when it could not be read, or the refusal for a cluster that is not
// "enabled", since only an answering controller can take the call.
base::Result<db::Cluster> LoadCluster(app::Context& ctx, uint32_t clusterID, const ClusterChecks& checks);

// ---- one controller call ----

// A text (as a rule an ID the controller gave) as one segment of a controller path: every byte
// but the unreserved ones percent-encoded, so that it cannot add segments, a query or a
// fragment. A segment "." or ".." would still name another path: the connector refuses any path
// that holds one (see peer::HasDotSegment).
std::string PathSegment(std::string_view s);

struct ControllerRequest {
  std::string_view method = "GET";
  std::string path;  // without the leading "/", as a rule "api/..."
  std::optional<std::string> body;
  // Start of the log line of a non-2xx answer, followed by the port, " error code ", the code,
  // ", error message: ", the message and ", errors: " with the field errors.
  std::string_view failureLog = "Failed request on cluster using port:";
  // The plain 500 error of an error answer that is no error body.
  std::string_view undecodable = "Failed request on the Quenlor API";
  // false: the 422 carries an empty list of field errors.
  bool passFieldErrors = true;
  // Log level of the transport failure and of the failure line (pulls log these at info).
  bool failuresAtInfo = false;
  // true: the controller's refusal is answered with the controller's own status, not 422.
  bool refusalKeepsStatus = false;
  // true: every error answer fails with the plain `undecodable` error, also one with an error
  // body (the controller's code is not passed on).
  bool plainRefusals = false;
  // Where the body of an error answer is kept for the caller (an alert that shows it), if set.
  std::string* failedBody = nullptr;
};

// The 422 of a controller's error answer: the controller's code raised by 11000000, its
// message and (when asked) its field errors; or nullopt when the body is no error body.
std::optional<base::Error> ControllerRefusal(const peer::Response& res, bool passFieldErrors);

// Sends the request to the cluster's controller (the caller holds the cluster's lock when the
// operation needs it) and gives back a 2xx answer. A transport failure is logged as "Failed to
// connect with Quenlor on port:" with the port and fails 500 with the connector's error; any
// other status logs the failure line and "Raw quenlor error: " with the body, and fails with
// the controller's refusal (422) or 500 with `undecodable`.
base::Result<peer::Response> SendToController(app::Context& ctx, const db::Cluster& cluster,
                                                    const ControllerRequest& req);

// How a failed controller call failed: no answer (the connector's error), the controller's
// refusal with an error body (the 422 or the kept status), or an error answer that is no error
// body (the plain `undecodable` error). kNone for no error or one that SendToController did not
// give.
enum class CallFailure { kNone, kNoAnswer, kRefused, kUndecodable };
CallFailure FailureOf(const base::Error& err);
inline bool ControllerGaveNoAnswer(const base::Error& err) { return FailureOf(err) == CallFailure::kNoAnswer; }
// The controller answered, but with an error (with or without an error body).
inline bool ControllerRefused(const base::Error& err) {
  CallFailure f = FailureOf(err);
  return f == CallFailure::kRefused || f == CallFailure::kUndecodable;
}

// The field errors of a controller's error body as the failure log lines write them.
std::string FieldErrorsText(const std::vector<errors::FieldError>& errors);

// A 2xx answer decoded as a record; 500 with the decoding error when it does not decode.
template <class T>
base::Result<T> DecodeAnswer(const peer::Response& res) {
  std::string why;
  T out{};
  if (!json::Decode(res.Body, out, &why)) return {{}, base::Error(why).WithStatus(500)};
  return {std::move(out), {}};
}

// A body that must be a JSON list of records, decoded over the nlohmann tree (the caller has
// checked the nesting depth). Anything else (an object, null, text) fails with the decoding
// error, so that a caller never mistakes it for an empty list.
template <class T>
bool DecodeListTree(std::string_view body, std::vector<T>& out, std::string* why) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    if (why) *why = "invalid character in JSON list";
    return false;
  }
  if (!parsed.is_array()) {
    if (why) *why = json::UnmarshalError(parsed.type_name(), "a list");
    return false;
  }
  return json::detail::DecodeValue(parsed, "", out, why);
}

// The same within the nesting limit, without the tree where the fast way judges the body (see
// peer/answer_decode.hpp): the records and the errors are the tree way's.
template <class T>
bool DecodeList(std::string_view body, std::vector<T>& out, std::string* why) {
  if (!json::DepthWithin(body)) {
    if (why) *why = "the JSON list nests deeper than " + std::to_string(json::kMaxDepth) + " levels";
    return false;
  }
  if (std::optional<bool> decided = answers::DecodeList(body, out, why)) return *decided;
  return DecodeListTree(body, out, why);
}

template <class T>
base::Result<std::vector<T>> DecodeListAnswer(const peer::Response& res) {
  std::string why;
  std::vector<T> out;
  if (!DecodeList(res.Body, out, &why)) return {{}, base::Error(why).WithStatus(500)};
  return {std::move(out), {}};
}

// The whole convention: load the cluster and check it, take its lock for the rest of the
// operation (unless `lock` is false), send the request and hand a 2xx answer to `onSuccess`
// (which decodes, writes the database and builds the result).
template <class T, class F>
base::Result<T> CallController(app::Context& ctx, uint32_t clusterID, const ClusterChecks& checks,
                               const ControllerRequest& req, F&& onSuccess, bool lock = true) {
  auto [cluster, err] = LoadCluster(ctx, clusterID, checks);
  if (err) return {{}, err};
  std::optional<ClusterLock> held;
  if (lock) held.emplace(cluster.ID);
  auto [res, serr] = SendToController(ctx, cluster, req);
  if (serr) return {{}, serr};
  return onSuccess(cluster, res);
}

// ---- the pull of a mirrored list ----

// What a pull says of itself (for its callers' logs and for tests); its failures are logged,
// never returned.
struct PullOutcome {
  bool fetched = false;  // the controller's list was read and decoded
  size_t saved = 0;      // rows inserted or changed
  size_t unchanged = 0;  // listed rows the controller's entry left as they were (not written)
  size_t removed = 0;    // rows removed because the list lacks them
};

struct PullSpec {
  std::string path;  // "api/repositories"
  // Logged at error when the cluster is "disabled"; the pull then changes nothing. Empty: the
  // status is not looked at.
  std::string_view disabledLog;
  // The failure line of a non-2xx answer (see ControllerRequest::failureLog), logged at info.
  std::string_view fetchFailureLog = "Failed to get list from cluster using port:";
  // The prefix of the log line of a 2xx body that is not the list, followed by the error.
  std::string_view decodeFailureLog = "Failed to unmarshal data, err: ";
  // Logged at error after any failed fetch.
  std::string_view failedLog;
  // Take the cluster's lock for the whole pull (most pulls do).
  bool lock = true;
  // Read the cluster's live rows once and match the list against them in memory instead of
  // one lookup per entry (lists of thousands); with the lock, the rows the list lacks are taken
  // from that read too. A failed read then ends the pull unchanged.
  bool readRowsOnce = false;
};

template <class Row, class Entry>
struct PullOps {
  using ID = db::ControllerIDType<Row>;
  // The controller's ID of a listed entry.
  std::function<ID(const Entry&)> id;
  // Copies a listed entry into its row (found, or new with ID 0).
  std::function<void(Row&, const db::Cluster&, const Entry&)> fill;
  // Saves the row: by default inserted when new, otherwise only the columns the entry changed
  // are written (nothing when none did). Records with sealed secrets must give their own.
  std::function<base::Error(db::Handle&, Row&)> save;
  // Removes a row the list lacks: by default a soft delete.
  std::function<base::Error(db::Handle&, Row&)> remove;
  // Runs after a row was saved (mirrors of the entry's children).
  std::function<void(Row&, const Entry&)> afterSave;
  // Runs once the list has been read, before any row is written; false ends the pull without
  // a change (a check of the list as a whole).
  std::function<bool(const std::vector<Entry>&)> accept;
};

namespace detail {
// Fetches the list for a pull. Its failures are logged at info: a silent controller is an
// everyday state that the probe reports already, not an error of the server.
base::Result<peer::Response> FetchForPull(app::Context& ctx, const db::Cluster& cluster,
                                                const PullSpec& spec);
void LogPullFailure(app::Context& ctx, const PullSpec& spec);
}  // namespace detail

// Rows written per transaction of a pull. New rows go in multi-row inserts, so a commit (and its
// log flush) per a thousand rows: a group of a few hundred VMs with their interfaces commits
// once, and row locks are held for a few milliseconds.
inline constexpr size_t kPullBatchWrites = 1000;

// Mirrors the controller's list at spec.path into Row: fetch the whole list (a transport
// failure, a non-2xx answer or a 2xx body that is not a list changes no row), then for each
// entry in the controller's order find the live row by (cluster, controller ID) or start a new
// one, fill and save it (a listed row that did not change is not written), and finally remove
// the cluster's live rows whose controller ID the list lacks. A lookup that fails otherwise than
// by finding no row skips the entry and keeps its row (it is not taken for a new object, so no
// duplicate is made and nothing is removed).
template <class Row, class Entry>
PullOutcome Pull(app::Context& ctx, const db::Cluster& cluster, const PullSpec& spec,
                 const PullOps<Row, Entry>& ops) {
  PullOutcome out;
  std::optional<ClusterLock> held;
  if (spec.lock) held.emplace(cluster.ID);
  if (!spec.disabledLog.empty() && cluster.State() == db::ClusterStatus::Disabled) {
    ctx.Log().Error(spec.disabledLog);
    return out;
  }
  auto [res, ferr] = detail::FetchForPull(ctx, cluster, spec);
  if (ferr) {
    detail::LogPullFailure(ctx, spec);
    return out;
  }
  std::vector<Entry> list;
  std::string why;
  if (!DecodeList(res.Body, list, &why)) {
    ctx.Log().Error(spec.decodeFailureLog, why);
    detail::LogPullFailure(ctx, spec);
    return out;
  }
  if (ops.accept && !ops.accept(list)) return out;
  out.fetched = true;

  db::Handle& h = ctx.DB();
  // The writes go in transactions of bounded size: one flush per few hundred rows, not per row.
  sql::DB::Batch batch(ctx.DB(), kPullBatchWrites);
  constexpr auto member = db::ControllerIDMember<Row>();
  using ID = typename PullOps<Row, Entry>::ID;
  // The rows by controller ID; of several with one ID the last the server returns, as the
  // lookup of one entry takes it.
  std::optional<std::map<ID, Row>> known;
  // With the rows read once and the cluster's lock held, the ones the list lacks are found
  // among them at the end: what the pull inserted is listed, and no other writer changes the
  // cluster's rows meanwhile, so reading them all again would give nothing more.
  std::vector<Row> shadowed;  // rows read with the controller ID of a later one
  if (spec.readRowsOnce) {
    auto [rows, kerr] = db::FindByCluster<Row>(h, cluster.ID);
    if (kerr && db::ReadFailed(kerr)) {
      ctx.Log().Error(kerr);
      return out;
    }
    known.emplace();
    for (auto& r : rows) {
      auto [it, added] = known->try_emplace(r.*member);
      if (!added) shadowed.push_back(std::move(it->second));
      it->second = std::move(r);
    }
  }
  std::set<ID> seen;
  // With the rows read once and the default save, new rows are inserted together (multi-row
  // inserts) after the list has been gone through; their afterSave runs then, in list order.
  const bool together = known.has_value() && !ops.save;
  std::vector<Row> fresh;
  std::vector<const Entry*> freshEntries;
  std::map<ID, size_t> freshAt;  // a later entry with the same ID refills the new row
  const Row none{};
  for (const auto& entry : list) {
    auto cid = ops.id(entry);
    seen.insert(cid);
    Row row{};
    if (together) {
      if (auto it = freshAt.find(cid); it != freshAt.end()) {
        ops.fill(fresh[it->second], cluster, entry);
        freshEntries[it->second] = &entry;
        continue;
      }
    }
    // The row as it was before the entry is filled in: the one kept in `known` (replaced only
    // after the comparison), else a copy.
    const Row* before = &none;
    std::optional<Row> looked;
    if (known) {
      if (auto it = known->find(cid); it != known->end()) {
        row = it->second;
        before = &it->second;
      }
    } else {
      auto [found, lerr] = db::FindByClusterAndControllerID<Row>(h, cluster.ID, cid);
      if (lerr && db::ReadFailed(lerr)) {
        ctx.Log().Error(lerr);
        continue;
      }
      if (!lerr) {
        row = std::move(found);
        before = &looked.emplace(row);
      }
    }
    ops.fill(row, cluster, entry);
    if (together && row.ID == 0) {
      freshAt[cid] = fresh.size();
      fresh.push_back(std::move(row));
      freshEntries.push_back(&entry);
      continue;
    }
    base::Error serr;
    if constexpr (requires { Row::kSealedSecrets; }) {
      // The generic writes would store the record's secrets in plain: such a record saves itself.
      if (!ops.save) {
        ctx.Log().Error("no save operation for the sealed record ", Row::kTable);
        return out;
      }
    }
    if (ops.save) {
      serr = ops.save(h, row);
    } else if (row.ID == 0) {
      serr = db::createRow(h, row, Row::kTable);
    } else if constexpr (!requires { Row::kSealedSecrets; }) {
      // Only what the controller changed is written: an unchanged row is not written at all,
      // and a column another writer changed meanwhile is left as it is.
      auto changed = db::ChangedFields(*before, row);
      if (changed.empty()) {
        ++out.unchanged;
        if (ops.afterSave) ops.afterSave(row, entry);
        continue;
      }
      serr = db::ErrorStruct::ErrUpdate(sql::Update(h, row, changed), Row::kTable);
    }
    if (serr) {
      ctx.Log().Error(serr);
      continue;
    }
    ++out.saved;
    if (known) (*known)[cid] = row;  // a later entry with the same ID finds what was written
    if (ops.afterSave) ops.afterSave(row, entry);
  }

  if constexpr (!requires { Row::kSealedSecrets; }) {
    for (const auto& e : db::createRows(h, fresh, Row::kTable)) ctx.Log().Error(e);
  }
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (fresh[i].ID == 0) continue;
    ++out.saved;
    if (ops.afterSave) ops.afterSave(fresh[i], *freshEntries[i]);
  }

  std::vector<Row> stored;
  if (known && spec.lock) {
    // The entries of unlisted IDs are still the rows as read.
    for (auto& [cid, row] : *known) {
      if (!seen.count(cid)) stored.push_back(std::move(row));
    }
    for (auto& row : shadowed) stored.push_back(std::move(row));
  } else {
    auto [rows, rerr] = db::FindByCluster<Row>(h, cluster.ID);
    if (rerr) {
      if (db::ReadFailed(rerr)) ctx.Log().Error(rerr);
      return out;
    }
    stored = std::move(rows);
  }
  for (auto& row : stored) {
    if (seen.count(row.*member)) continue;
    base::Error derr = ops.remove ? ops.remove(h, row) : db::softDeleteRow(h, row, Row::kTable);
    if (derr) {
      ctx.Log().Error(derr);
      continue;
    }
    ++out.removed;
  }
  if (auto cerr = batch.Commit()) ctx.Log().Error(cerr);
  return out;
}

}  // namespace peer
