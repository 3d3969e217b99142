// The backup pull: every general storage provider's backups, read through the first of its
// clusters that answers, brought into the rows with an alert for each status change; rows of
// backups that are gone are removed, then each schedule's limit on kept backups is enforced.
#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "models/backups/backups.hpp"
#include "peer/controller_call.hpp"
#include "db/clusters/alert.hpp"
#include "db/instances/instance.hpp"
#include "db/providers/provider.hpp"
#include "db/backups/scheduled_snapshot.hpp"
#include "db/accounts/role.hpp"

namespace models {

namespace {

std::mutex& syncTemplatesMx() {
  static auto* mu = new std::mutex;
  return *mu;
}

const std::map<std::string, std::string, std::less<>>& StepTitles() {
  static const std::map<std::string, std::string, std::less<>> titles = {
      {"1/5 Creating Snapshot", "Step 1/5 for template."},
      {"2/5 Creating Image", "Step 2/5 for template."},
      {"3/5 Compressing Image", "Step 3/5 for template."},
      {"4/5 Uploading Image", "Step 4/5  for template."},
      {"Enabled", "Step 5/5 for template."},
  };
  return titles;
}

}  // namespace

std::optional<int64_t> BackupDateSeconds(std::string_view text) {
  // "YYYY-MM-DD", then optionally "T" or " " with "HH:MM[:SS[.fff]]", then "Z" or "+HH:MM".
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > text.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  std::tm tm{};
  int y, mo, d, h = 0, mi = 0, s = 0;
  if (!digits(0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
      !digits(8, 2, d))
    return std::nullopt;
  size_t at = 10;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    if (!digits(at + 1, 2, h) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(at + 4, 2, mi))
      return std::nullopt;
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!digits(at + 1, 2, s)) return std::nullopt;
      at += 3;
    }
    if (at < text.size() && text[at] == '.') {
      ++at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    }
  }
  int64_t offset = 0;
  if (at < text.size()) {
    if (text[at] == 'Z' && at + 1 == text.size()) {
    } else if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
      int oh, om;
      if (!digits(at + 1, 2, oh) || !digits(at + 4, 2, om)) return std::nullopt;
      offset = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

base::Result<std::vector<Template>> templateCtrl::getTemplatesFromQuenlor(const db::Cluster& cluster) {
  constexpr const char* kFailed = "Failed to get backup information from the Quenlor API.";
  auto [res, err] = peer::SendToController(ctx_, cluster,
                                     {.method = "GET",
                                      .path = "api/storage_provider/templates",
                                      .failureLog = "Failed to get the templates from the cluster at port: ",
                                      .undecodable = kFailed,
                                      .plainRefusals = true});
  if (err) return {{}, peer::FailureOf(err) == peer::CallFailure::kNoAnswer ? err : base::Error(kFailed)};
  std::vector<Template> list;
  std::string why;
  if (!peer::DecodeList(res.Body, list, &why)) {
    ctx_.Log().Error("Could not unmarshal resp Body. Err :", why);
    return {{}, base::Error(kFailed)};
  }
  return {std::move(list), {}};
}

std::vector<Template> templateCtrl::getStorageProviderTemplatesFromCluster(uint32_t providerID, bool* read) {
  if (read) *read = false;
  auto [clusters, err] = db::GetClustersByGeneralStorageProvider(ctx_.DB(), providerID);
  if (err) {
    if (db::ReadFailed(err)) ctx_.Log().Error(err);
    return {};
  }
  for (const auto& cl : clusters) {
    auto [list, lerr] = getTemplatesFromQuenlor(cl);
    if (lerr) {
      ctx_.Log().Error(lerr);
      continue;
    }
    for (auto& t : list) t.ClusterID = cl.ID;
    if (read) *read = true;
    return list;
  }
  return {};
}

void templateCtrl::addTemplateAlert(const db::Template& stored, const Template& retrieved) {
  if (retrieved.RemoteStatus == stored.RemoteStatus) return;
  auto [vm, err] = db::GetInstanceByUUID(ctx_.DB(), retrieved.InstanceUUID);
  if (err) return;
  db::Alert a;
  a.ObjectType = "Template";
  a.ObjectID = std::to_string(retrieved.ID);
  a.ClusterID = vm.ClusterID;
  if (retrieved.ReasonForFailure.empty() || retrieved.ReasonForFailure == "None") {
    a.Level = "Success";
    a.Description = retrieved.RemoteStatus;
  } else {
    a.Level = "Failure";
    a.Description = retrieved.ReasonForFailure;
  }
  auto it = StepTitles().find(retrieved.RemoteStatus);
  if (it != StepTitles().end()) {
    a.Title = it->second;
  } else {
    ctx_.Log().Info("Status not found ", retrieved.RemoteStatus);
    a.Title = "Template" + retrieved.RemoteStatus;
  }
  if (auto aerr = a.Create(ctx_.DB())) ctx_.Log().Error(aerr);
}

void templateCtrl::SyncTemplates() {
  std::lock_guard<std::mutex> one(syncTemplatesMx());
  db::Handle& h = ctx_.DB();
  // A row inserted by a creation after this instant may be missing from the lists read below.
  const auto started = std::chrono::floor<std::chrono::seconds>(sql::Clock::now()) - std::chrono::seconds(1);

  // Rows of clusters whose provider could not be read are not taken for gone.
  bool spareAll = false;
  std::set<uint32_t> spared;
  std::vector<Template> all;
  std::map<uint32_t, std::set<uint32_t>> providerClusters;  // by cluster: its provider's clusters
  auto [providers, perr] = db::GetProvidersByMode(h, db::ProviderMode::GeneralStorage);
  if (perr && db::ReadFailed(perr)) {
    ctx_.Log().Error(perr);
    spareAll = true;
  }
  for (const auto& p : providers) {
    bool read = false;
    auto list = getStorageProviderTemplatesFromCluster(p.ID, &read);
    auto [clusters, cerr] = db::GetClustersByGeneralStorageProvider(h, p.ID);
    if (cerr && db::ReadFailed(cerr)) spareAll = true;
    std::set<uint32_t> ids;
    for (const auto& c : clusters) ids.insert(c.ID);
    for (uint32_t id : ids) providerClusters[id] = ids;
    if (!read) spared.insert(ids.begin(), ids.end());
    all.insert(all.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }

  std::set<std::string> seen;
  for (const auto& t : all) {
    seen.insert(t.UUID);
    auto [vm, verr] = db::GetInstanceByUUID(h, t.InstanceUUID);
    // A creation on the VM's cluster may have had its answer and not yet written its row: wait
    // for it, or the row would be made twice.
    std::lock_guard<std::mutex> creating(peer::BackupCreationMutex(verr ? t.ClusterID : vm.ClusterID));
    auto [row, lerr] = db::GetTemplatesByUUID(h, t.UUID);
    if (lerr && db::ReadFailed(lerr)) {
      ctx_.Log().Error(lerr);
      continue;
    }
    if (lerr) row = db::Template{};
    addTemplateAlert(row, t);
    const uint32_t heldBy = row.ClusterID;
    prepareTemplateForDB(t, row);
    // The backup stays with the cluster that made it (its VM's, or the one stored before)
    // when that cluster shares the provider, so a deletion goes to its own controller.
    const auto& sharing = providerClusters[t.ClusterID];
    if (!verr && sharing.count(vm.ClusterID)) {
      row.ClusterID = vm.ClusterID;
    } else if (heldBy != 0 && sharing.count(heldBy)) {
      row.ClusterID = heldBy;
    }
    if (!verr) {
      row.ResourceGroupID = vm.ResourceGroupID;
      row.InstanceID = vm.ID;
    }
    base::Error serr = row.ID == 0 ? row.Create(h) : row.Update(h);
    if (serr) {
      ctx_.Log().Error(serr);
      continue;
    }
    ctx_.Log().Info("Update template with UUID:", t.UUID);
  }

  if (!spareAll) {
    auto [rows, rerr] = db::GetTemplates(h);
    if (rerr && db::ReadFailed(rerr)) ctx_.Log().Error(rerr);
    for (auto& r : rows) {
      if (seen.count(r.UUID) || spared.count(r.ClusterID)) continue;
      if (r.CreatedAt && *r.CreatedAt >= started) continue;
      ctx_.Log().Info("Delete template with UUID:", r.UUID);
      if (auto derr = r.Delete(h)) ctx_.Log().Error(derr);
    }
  }
  cleanupTemplates();
}

void templateCtrl::cleanupTemplates() {
  db::Handle& h = ctx_.DB();
  auto [scheds, err] = db::GetScheduledSnapshotsNonCompleted(h);
  if (err) {
    if (db::ReadFailed(err)) ctx_.Log().Error(err);
    return;
  }
  for (const auto& sn : scheds) {
    if (sn.MaxNumberBackups == 0) continue;
    auto [rows, rerr] = db::GetTemplatesByJobUUID(h, sn.UUID);
    if (rerr) {
      if (db::ReadFailed(rerr)) ctx_.Log().Error(rerr);
      continue;
    }
    if (rows.size() <= sn.MaxNumberBackups) continue;
    // Oldest first by the instant the date names (its text order is not the time order when
    // the zones or the widths differ); a date that does not read is kept rather than guessed.
    std::stable_sort(rows.begin(), rows.end(), [](const db::Template& a, const db::Template& b) {
      auto ta = BackupDateSeconds(a.Date), tb = BackupDateSeconds(b.Date);
      if (ta.has_value() != tb.has_value()) return ta.has_value();
      return ta && *ta < *tb;
    });
    size_t excess = rows.size() - sn.MaxNumberBackups;
    for (size_t i = 0; i < excess; ++i) {
      if (!BackupDateSeconds(rows[i].Date)) break;
      ctx_.Log().Info("Delete the following templates ", rows[i].ID);
      auto [again, gerr] = db::GetTemplateWithID(h, rows[i].ID);
      if (gerr) {
        ctx_.Log().Error(gerr);
        continue;
      }
      auto del = DeleteTemplate(again.ResourceGroupID, again.ID, db::AdminRole());
      if (del.err) ctx_.Log().Error(del.err);
    }
  }
}

void SyncTemplates(app::Context& ctx) { NewTemplateCtrl(ctx).SyncTemplates(); }

}  // namespace models
