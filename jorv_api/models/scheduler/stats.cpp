/*
 * Polls the enabled clusters' controllers for instance traffic and alerts, and keeps both in
 * size-limited database tables that the getters serve. Each import takes its own lock or gives up,
 * asks the clusters one after another, decodes what it can of each answer and writes rows. A
 * cluster that fails is passed over, so one dead controller does not cost the others their data.
 * Statistics are trimmed before the new sample is added, alerts after the import.
 */
#include "models/scheduler/stats.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "peer/controller_call.hpp"
#include "db/clusters/cluster.hpp"
#include "db/instances/instance.hpp"
#include "app/callos.hpp"
#include "json/jsonfields.hpp"
#include "json/limits.hpp"

namespace models {

namespace {

struct statVDisk {
  int64_t Reads = 0;
  int64_t Writes = 0;
  template <class V>
  void Fields(V& v) {
    v("Reads", Reads, {.json = "reads"});
    v("Writes", Writes, {.json = "writes"});
  }
};
struct statNetworkInterface {
  double DataSend = 0;
  double DataReceive = 0;
  template <class V>
  void Fields(V& v) {
    v("DataSend", DataSend, {.json = "data_send"});
    v("DataReceive", DataReceive, {.json = "data_receive"});
  }
};
struct statInstance {
  std::vector<statVDisk> Disks;
  std::vector<statNetworkInterface> NetworkInterface;
  template <class V>
  void Fields(V& v) {
    v("Disks", Disks, {.json = "disks"});
    v("NetworkInterface", NetworkInterface, {.json = "network_interface"});
  }
};

// The entries of a JSON list that decode; the first failure is logged as "Unmarshal error: ".
template <class T>
std::vector<T> decodeWhatDecodes(app::Context& ctx, std::string_view body) {
  // A body that is not a JSON list gives an empty result, while a bad entry inside a list costs
  // only itself. Callers therefore cannot tell a broken answer from an empty one except by the
  // log.
  std::vector<T> out;
  auto parsed = json::Parse(body);
  if (parsed.is_discarded() || !parsed.is_array()) {
    ctx.Log().Error("Unmarshal error: ",
                    parsed.is_discarded() ? std::string("invalid character in JSON")
                                          : json::UnmarshalError(parsed.type_name(), "a list"));
    return out;
  }
  bool logged = false;
  for (const auto& e : parsed) {
    T item{};
    // Preset for an entry that is not an object: the test below then short-circuits and
    // DecodeRecord never gets to give a reason.
    std::string why = json::UnmarshalError(e.type_name(), "a list entry");
    if (e.is_object() && json::detail::DecodeRecord(e, item, &why)) {
      out.push_back(std::move(item));
    } else if (!logged) {
      ctx.Log().Error("Unmarshal error: ", why);
      logged = true;
    }
  }
  return out;
}

// A failed read is logged, not returned, so the callers simply carry on with the clusters that
// were read.
std::vector<db::Cluster> enabledClusters(app::Context& ctx) {
  auto [all, err] = db::GetClusters(ctx.DB());
  if (err && db::ReadFailed(err)) ctx.Log().Error(err);
  std::vector<db::Cluster> out;
  for (auto& cl : all) {
    if (cl.State() == db::ClusterStatus::Enabled) out.push_back(std::move(cl));
  }
  return out;
}

// A negative setting counts as 0; cast directly, it would become a huge size_t and trimming would
// never happen.
size_t keep(int64_t configured) { return configured < 0 ? 0 : static_cast<size_t>(configured); }

// Two locks rather than one, because the scheduler runs statistics and alerts side by side; each
// only keeps out a second run of its own kind.
std::mutex statsRun, alertsRun;

// The initialiser is positional, so its order must follow the field order of Stat.
Stat serveStat(const db::Stat& s) {
  return Stat{s.ID, app::FormatTime(s.CreatedAt), s.StorageReads, s.StorageWrites, s.DataSend, s.DataReceive};
}

// The served ID is the row's own, whereas on import the same field carries the controller's ID,
// which StoreAlert puts in QuenlorID.
Alert serveAlert(const db::Alert& a) {
  Alert out;
  out.ID = a.ID;
  out.ObjectID = a.ObjectID;
  out.ObjectType = a.ObjectType;
  out.Level = a.Level;
  out.SubType = a.SubType;
  out.Title = a.Title;
  out.Description = a.Description;
  out.CreatedAt = app::FormatTime(a.CreatedAt);
  out.HideTo = a.HideTo;
  out.ClusterID = a.ClusterID;
  return out;
}

// The cast to unsigned char matters: std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void cleanupAlerts(app::Context& ctx) {
  auto [all, err] = db::GetAllAlerts(ctx.DB());
  if (err) {
    if (db::ReadFailed(err)) ctx.Log().Error(err);
    return;
  }
  size_t limit = keep(ctx.Conf().NumberOfAlerts);
  // Also guards the unsigned subtraction below, which would wrap with fewer rows than the limit.
  // The limit covers the whole table, not each cluster.
  if (all.size() <= limit) return;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < all.size() - limit; ++i) ids.push_back(all[i].ID);
  (void)db::DeleteAlerts(ctx.DB(), ids);  // the record layer logs a failure
}

}  // namespace

base::Result<std::vector<Stat>> GetStats(app::Context& ctx) {
  auto [rows, err] = db::GetAllStats(ctx.DB());
  if (err && db::ReadFailed(err)) ctx.Log().Error(err);
  std::vector<Stat> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(serveStat(r));
  return {std::move(out), {}};
}

base::Result<std::vector<Alert>> GetAlerts(app::Context& ctx) {
  auto [rows, err] = db::GetAllAlerts(ctx.DB());
  if (err && db::ReadFailed(err)) ctx.Log().Error(err);
  std::vector<Alert> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(serveAlert(r));
  return {std::move(out), {}};
}

void UpdateStats(app::Context& ctx) {
  std::unique_lock<std::mutex> run(statsRun, std::try_to_lock);
  if (!run.owns_lock()) {
    ctx.Log().Info("Statistics are being updated already: this run adds no sample");
    return;
  }
  // The sums span all clusters, and a sample is stored even if no controller answers; it then
  // holds zeros.
  int64_t reads = 0, writes = 0;
  double send = 0, receive = 0;
  for (const auto& cl : enabledClusters(ctx)) {
    auto [res, err] = peer::SendToController(ctx, cl,
                                       {.path = "api/stats/instances",
                                        .failureLog = "Failed to retrieve cluster from port:",
                                        .failuresAtInfo = true});
    if (err) continue;
    for (const auto& inst : decodeWhatDecodes<statInstance>(ctx, res.Body)) {
      for (const auto& d : inst.Disks) {
        reads += d.Reads;
        writes += d.Writes;
      }
      for (const auto& n : inst.NetworkInterface) {
        send += n.DataSend;
        receive += n.DataReceive;
      }
    }
  }
  auto [stored, rerr] = db::GetAllStats(ctx.DB());
  if (rerr && db::ReadFailed(rerr)) ctx.Log().Error(rerr);
  size_t limit = keep(ctx.Conf().NumberOfStats);
  // Rows come oldest first, so the front goes. With a limit of 3 and 5 stored, rows 0 and 1 are
  // deleted, and the new sample makes 4. The size test comes first to keep the subtraction from
  // wrapping.
  for (size_t i = 0; stored.size() > limit && i < stored.size() - limit; ++i) {
    (void)stored[i].Delete(ctx.DB());  // the record layer logs a failure
  }
  db::Stat sample;
  sample.StorageReads = reads;
  sample.StorageWrites = writes;
  sample.DataSend = send;
  sample.DataReceive = receive;
  (void)sample.Create(ctx.DB());
}

base::Error StoreAlert(app::Context& ctx, uint32_t clusterID, const Alert& alert) {
  db::Alert row;
  row.QuenlorID = alert.ID;
  row.ObjectID = alert.ObjectID;
  row.ObjectType = alert.ObjectType;
  row.Level = alert.Level;
  row.SubType = alert.SubType;
  row.Title = alert.Title;
  row.Description = alert.Description;
  row.HideTo = alert.HideTo;
  // The cluster is the one that was polled, not the ClusterID in the alert.
  row.ClusterID = clusterID;
  std::optional<sql::Time> created;
  if (app::ParseTime(alert.CreatedAt, &created)) row.CreatedAt = created;
  if (lower(row.ObjectType) == "instance") {
    // The controller names an instance by its ID in hexadecimal.
    const std::string& text = row.ObjectID;
    uint64_t id = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
    // The whole text must be hexadecimal and fit 32 bits: "1f" looks up instance 31, but "0x1f"
    // stops at the x and is left alone. When parsing or the lookup fails, the row keeps the
    // controller's text.
    if (!text.empty() && ec == std::errc() && p == text.data() + text.size() && id <= UINT32_MAX) {
      auto [inst, ierr] = db::GetInstanceByClusterAndQuenlorID(ctx.DB(), clusterID, static_cast<uint32_t>(id));
      if (!ierr) row.ObjectID = std::to_string(inst.ID);
    }
  }
  return row.Create(ctx.DB());
}

void UpdateAlerts(app::Context& ctx) {
  std::unique_lock<std::mutex> run(alertsRun, std::try_to_lock);
  if (!run.owns_lock()) {
    ctx.Log().Info("Alerts are being imported already: this run imports none");
    return;
  }
  for (const auto& cl : enabledClusters(ctx)) {
    auto [res, err] = peer::SendToController(ctx, cl,
                                       {.path = "api/alerts",
                                        .failureLog = "Failed to retrieve cluster's alerts from port:",
                                        .failuresAtInfo = true});
    if (err) continue;
    std::vector<Alert> alerts;
    for (auto& a : decodeWhatDecodes<Alert>(ctx, res.Body)) {
      std::optional<sql::Time> t;
      // An empty time is let through, and StoreAlert then leaves the row's CreatedAt unset; only a
      // time that is present but unreadable drops the alert.
      if (!a.CreatedAt.empty() && !app::ParseTime(a.CreatedAt, &t)) {
        ctx.Log().Error("Unmarshal error: parsing time \"", a.CreatedAt, "\" of alert ", a.ID);
        continue;
      }
      alerts.push_back(std::move(a));
    }
    // A failed read of the highest stored ID would import every listed alert again.
    auto [highest, merr] = db::FindMaximumQuenlorIDOfCluster(ctx.DB(), cl.ID);
    if (merr) {
      ctx.Log().Error(merr);
      continue;
    }
    for (const auto& a : alerts) {
      // With 40 as the highest stored ID, a list of 39, 40 and 41 adds only 41. The lock held
      // since the start keeps another run from reading the same maximum before these rows are in.
      if (a.ID > highest) (void)StoreAlert(ctx, cl.ID, a);
    }
  }
  cleanupAlerts(ctx);
}

}  // namespace models
