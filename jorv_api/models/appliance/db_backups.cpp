#include "models/appliance/db_backups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/hostaddr.hpp"
#include "app/jobs.hpp"
#include "app/mode.hpp"
#include "aws/s3.hpp"
#include "base/crash_point.hpp"
#include "db/clusters/alert.hpp"
#include "errors/errors.hpp"
#include "peer/aws/aws_ctrl.hpp"
#include "os/files.hpp"
#include "os/process.hpp"

namespace models {

namespace {

// A dump, its hash and its archive are each given this long.
constexpr int kDumpSeconds = 3600;
constexpr int kToolSeconds = 600;

// What a backup in progress makes beside the finished archives: its working folder and the
// archive before it is complete. Their names never hold folder + "/" + prefix, so neither is
// ever listed or pruned, and what a crash leaves of them is found again at start-up.
constexpr const char* kPartial = ".partial-";
constexpr const char* kPendingCopy = ".copy-";
constexpr const char* kPendingDelete = ".prune-";
constexpr std::string_view kPendingExt = ".pending";

std::string workFolder(const std::string& folder, const std::string& name) { return folder + "/" + kPartial + name; }
std::string partialArchive(const std::string& folder, const std::string& name) {
  return folder + "/" + kPartial + name + ".tar.gz";
}
// A marker of work on one archive in one provider: kind + provider ID + "-" + archive +
// ".pending". A copy's is present while the copy runs (found at start-up, it is a copy a crash
// cut short); a pruned archive's is made before the archive leaves the disk and removed once
// its copy is deleted (found later, the delete is still owed).
std::string pendingMarker(const char* kind, const std::string& folder, const std::string& archive,
                          uint64_t providerID) {
  return folder + "/" + kind + std::to_string(providerID) + "-" + archive + std::string(kPendingExt);
}
// The provider ID and the archive of a marker's file name of that kind; none for other names.
std::optional<std::pair<uint64_t, std::string>> parseMarker(const char* kind, const std::string& file) {
  const std::string_view k(kind);
  if (!file.starts_with(k) || !file.ends_with(kPendingExt)) return std::nullopt;
  const std::string rest = file.substr(k.size(), file.size() - k.size() - kPendingExt.size());
  const auto dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 10 ||
      rest.find_first_not_of("0123456789") != dash)
    return std::nullopt;
  return std::make_pair(std::stoull(rest.substr(0, dash)), rest.substr(dash + 1));
}

// Makes a marker as an empty file; a failure is logged, and the work goes on without it.
void makeMarker(app::Context& ctx, const std::string& path) {
  if (os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)); fd.fd < 0)
    ctx.Log().Error(os::SystemError("open", path, errno));
}

// The paths of those that belong to work of this process, which the start-up repair leaves
// alone.
struct InUse {
  std::mutex mu;
  std::set<std::string> paths;
};
InUse& inUse() {
  static InUse u;
  return u;
}
struct Holding {
  std::vector<std::string> paths;
  explicit Holding(std::vector<std::string> p) : paths(std::move(p)) {
    std::lock_guard<std::mutex> g(inUse().mu);
    for (const auto& x : paths) inUse().paths.insert(x);
  }
  ~Holding() {
    std::lock_guard<std::mutex> g(inUse().mu);
    for (const auto& x : paths) inUse().paths.erase(x);
  }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
};
bool held(const std::string& path) {
  std::lock_guard<std::mutex> g(inUse().mu);
  return inUse().paths.count(path) != 0;
}

// The copies being uploaded, and those of them whose archive was pruned meanwhile: pruning's
// delete may come before the upload ends, so such a copy deletes its own key when it ends.
struct InFlight {
  std::mutex mu;
  std::set<std::string> copying, pruned;
};
InFlight& inFlight() {
  static InFlight f;
  return f;
}
std::string flightName(uint64_t providerID, const std::string& archive) {
  return std::to_string(providerID) + "-" + archive;
}
struct Uploading {
  std::string name;
  explicit Uploading(std::string n) : name(std::move(n)) {
    std::lock_guard<std::mutex> g(inFlight().mu);
    inFlight().copying.insert(name);
  }
  // Ends the upload; whether its archive was pruned while it ran.
  bool end() {
    std::lock_guard<std::mutex> g(inFlight().mu);
    inFlight().copying.erase(name);
    return inFlight().pruned.erase(name) != 0;
  }
  ~Uploading() { (void)end(); }
  Uploading(const Uploading&) = delete;
  Uploading& operator=(const Uploading&) = delete;
};
void notePruned(uint64_t providerID, const std::string& archive) {
  std::lock_guard<std::mutex> g(inFlight().mu);
  const std::string n = flightName(providerID, archive);
  if (inFlight().copying.count(n)) inFlight().pruned.insert(n);
}

std::string archiveName(const std::string& prefix, int64_t t) { return prefix + std::to_string(t) + ".tar.gz"; }

// Names are unique within the process: two backups in one second take the next free second.
// A new backup is also named after the newest archive on the disk (one of a run that ended
// within the same second, or made before the clock was set back): pruning keeps the newest
// names, and would otherwise take the backup just made.
int64_t nextStamp(const std::string& folder, const std::string& prefix) {
  static std::mutex mu;
  static int64_t last = 0;
  std::lock_guard<std::mutex> g(mu);
  int64_t t = std::max<int64_t>(static_cast<int64_t>(std::time(nullptr)), last + 1);
  for (const auto& e : WalkBackups(folder, prefix))
    if (e.timestamp) t = std::max(t, *e.timestamp + 1);
  while (os::Exists(folder + "/" + prefix + std::to_string(t)) ||
         os::Exists(workFolder(folder, prefix + std::to_string(t))) ||
         os::Exists(folder + "/" + archiveName(prefix, t)))
    ++t;
  last = t;
  return t;
}

constexpr const char* kOptionFolder = "jorv-dump-";
std::string tmpFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// The option file's folder and file, removed on every way out.
struct PrivateFile {
  std::string dir, path;
  std::unique_ptr<Holding> holding;
  ~PrivateFile() {
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

base::Error writePrivateFile(PrivateFile& pf, const std::string& text) {
  std::string tmpl = tmpFolder() + "/" + kOptionFolder + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return base::Error(os::SystemError("mkdtemp", tmpl, errno));
  pf.dir = buf.data();
  pf.holding = std::make_unique<Holding>(std::vector<std::string>{pf.dir});
  pf.path = pf.dir + "/client.cnf";
  os::Fd fd(::open(pf.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.fd < 0) {
    int e = errno;
    pf.path.clear();
    return base::Error(os::SystemError("open", pf.dir + "/client.cnf", e));
  }
  return os::WriteAll(fd.fd, text.data(), text.size(), pf.path);
}

std::string optionValue(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

base::Error makeFolder(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || std::filesystem::exists(cur, ec)) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return base::Error(os::SystemError("mkdir", cur, errno));
    (void)::chmod(cur.c_str(), mode);
  }
  return {};
}

// Runs the dump with its standard output compressed into `gzPath` as it comes.
base::Error dumpCompressed(app::Context& ctx, const std::string& optionFile, const std::string& gzPath) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Error(std::string("pipe: ") + std::strerror(errno));
  os::Fd rd(pipefd[0]), wr(pipefd[1]);
  int out = ::open(gzPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return base::Error(os::SystemError("open", gzPath, errno));
  gzFile gz = ::gzdopen(out, "wb6");
  if (!gz) {
    ::close(out);
    return base::Error("gzip: cannot start the compression of " + gzPath);
  }
  std::string writeErr;
  std::thread compress([&] {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(rd.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (writeErr.empty() && ::gzwrite(gz, buf, static_cast<unsigned>(n)) != n) writeErr = "gzip: write " + gzPath;
    }
  });
  auto res = os::RunCommandToFd({"mysqldump", "--defaults-extra-file=" + optionFile, "--databases", "jorv2",
                                    "--flush-logs", "--single-transaction"},
                                   wr.fd, kDumpSeconds);
  ::close(wr.release());
  compress.join();
  if (::gzclose(gz) != Z_OK && writeErr.empty()) writeErr = "gzip: close " + gzPath;
  if (res.err) {
    std::string msg = res.output;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    ::unlink(gzPath.c_str());
    return base::Error("mysqldump: " + res.err.Text() + (msg.empty() ? "" : ": " + msg));
  }
  (void)ctx;
  if (!writeErr.empty()) return base::Error(writeErr);
  return {};
}

struct S3Target {
  std::unique_ptr<aws::S3Client> client;
  std::string bucket;
  std::string keyFolder;  // db_backup_s3_folder + "/" + MAC with "_" + "/"
};

// The client's calls end early once `stop` is requested (a copy's job at the server's stop).
base::Result<S3Target> s3Target(app::Context& ctx, const db::Provider& p, std::stop_token stop = {}) {
  auto [mac, merr] = app::GetMacAddress();
  if (merr) {
    ctx.Log().Error("Failed to get mac address. Err: ", merr);
    return {{}, merr};
  }
  std::replace(mac.begin(), mac.end(), ':', '_');
  auto details = nlohmann::json::parse(p.Details, nullptr, false);
  auto text = [&](const char* k) {
    return details.is_object() && details.contains(k) && details[k].is_string() ? details[k].get<std::string>() : "";
  };
  S3Target t;
  t.bucket = text("bucket");
  t.keyFolder = ctx.Conf().DBBackupS3Folder + "/" + mac + "/";
  auto [creds, serr] = peer::ProviderCredentials(ctx, p);
  if (serr) {
    ctx.Log().Error("Failed to connect to AWS S3 service. Err: ", serr);
    return {{}, serr};
  }
  aws::ClientConfig cfg = peer::AWSClientConfig(ctx, creds, p.Region);
  // A job's own token; a request's copy keeps the server's stop that the config carries.
  if (stop.stop_possible()) cfg.stop = stop;
  t.client = std::make_unique<aws::S3Client>(cfg);
  if (t.client->init_error()) {
    ctx.Log().Error("Failed to connect to AWS S3 service. Err: ", t.client->init_error());
    return {{}, t.client->init_error()};
  }
  if (t.bucket.empty()) {
    base::Error e("the provider names no bucket");
    ctx.Log().Error("Failed to connect to AWS S3 service. Err: ", e);
    return {{}, e};
  }
  return {std::move(t), {}};
}

base::Error deleteCopy(app::Context& ctx, const S3Target& t, const std::string& archive) {
  const std::string key = t.keyFolder + archive;
  if (auto err = t.client->DeleteObject(t.bucket, key)) {
    ctx.Log().Error("Failed to delete backup ", archive, " from the S3 bucket ", t.bucket, ". Err: ", err);
    return err;
  }
  ctx.Log().Info("Deleted backup from bucket ", t.bucket, " at ", key);
  return {};
}

// The timestamp of a finished archive's file name: prefix, decimal seconds, ".tar.gz".
std::optional<int64_t> archiveStamp(const std::string& file, const std::string& prefix) {
  constexpr std::string_view ext = ".tar.gz";
  if (file.size() <= prefix.size() + ext.size() || file.compare(0, prefix.size(), prefix) != 0 ||
      file.compare(file.size() - ext.size(), ext.size(), ext) != 0)
    return std::nullopt;
  std::string digits = file.substr(prefix.size(), file.size() - prefix.size() - ext.size());
  if (digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(digits);
}

void removeQuietly(app::Context& ctx, const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) ctx.Log().Error(os::SystemError("remove", path, ec.value()));
}

// The archive's bytes and its name in the folder reach the disk before it counts as made.
base::Error syncFile(const std::string& path, int flags) {
  os::Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.fd < 0) return base::Error(os::SystemError("open", path, errno));
  if (::fsync(fd.fd) != 0 && errno != EINVAL) return base::Error(os::SystemError("fsync", path, errno));
  return {};
}

}  // namespace

std::string MySQLOptionFile(const std::string& user, const std::string& password) {
  return "[client]\nuser=" + optionValue(user) + "\npassword=" + optionValue(password) +
         "\nhost=127.0.0.1\nprotocol=tcp\n";
}

std::vector<BackupEntry> WalkBackups(const std::string& folder, const std::string& prefix) {
  std::vector<BackupEntry> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto stamp = archiveStamp(n, prefix);
    struct stat st{};
    if (!stamp || ::lstat((folder + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({n, stamp});
  }
  return out;
}

std::vector<int64_t> PrunedTimestamps(std::vector<int64_t> stamps, int64_t keep) {
  std::sort(stamps.begin(), stamps.end());
  stamps.erase(std::unique(stamps.begin(), stamps.end()), stamps.end());
  keep = std::max<int64_t>(keep, 1);
  if (static_cast<int64_t>(stamps.size()) <= keep) return {};
  stamps.resize(stamps.size() - static_cast<size_t>(keep));
  return stamps;
}

base::Error DumpAllJORV2DBToGzip(app::Context& ctx, const std::string& folder, const std::string& name) {
  auto& log = ctx.Log();
  const std::string work = workFolder(folder, name);
  const std::string partial = partialArchive(folder, name);
  Holding holding({work, partial});
  bool made = false;
  // A failed backup leaves nothing: neither its working folder nor a part of its archive.
  auto fail = [&](base::Error e) {
    log.Error(e);
    if (made) {
      removeQuietly(ctx, work);
      removeQuietly(ctx, partial);
    }
    return e;
  };
  PrivateFile pf;
  if (auto err = writePrivateFile(pf, MySQLOptionFile(ctx.Conf().MySQLUser, ctx.Conf().MySQLPassword)))
    return fail(err);
  if (auto err = makeFolder(folder, 0744)) return fail(err);
  if (::mkdir(work.c_str(), 0744) != 0) return fail(base::Error(os::SystemError("mkdir", work, errno)));
  made = true;
  (void)::chmod(work.c_str(), 0744);
  const std::string gzPath = work + "/" + name + ".sql.gz";
  if (auto err = dumpCompressed(ctx, pf.path, gzPath)) return fail(err);
  base::CrashPoint("backups.dump.written");
  auto sum = os::RunCommand({"sha1sum", gzPath}, false, kToolSeconds);
  if (sum.err) return fail(base::Error("sha1sum: " + sum.err.Text()));
  const std::string hash = sum.output.substr(0, sum.output.find(' '));
  {
    const std::string hashPath = gzPath + ".hash";
    os::Fd fd(::open(hashPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.fd < 0) return fail(base::Error(os::SystemError("open", hashPath, errno)));
    if (auto err = os::WriteAll(fd.fd, hash.data(), hash.size(), hashPath)) return fail(err);
  }
  auto tar = os::RunCommand({"tar", "-zcvf", partial, "-C", work, "."}, true, kToolSeconds);
  if (tar.err) return fail(base::Error("tar: " + tar.err.Text()));
  if (auto err = syncFile(partial, O_RDONLY)) return fail(err);
  base::CrashPoint("backups.archive.written");
  // Only a whole archive ever carries the backup's name.
  const std::string archive = folder + "/" + name + ".tar.gz";
  if (::rename(partial.c_str(), archive.c_str()) != 0)
    return fail(base::Error(os::SystemError("rename", partial, errno)));
  if (auto err = syncFile(folder, O_RDONLY | O_DIRECTORY)) log.Error(err);
  base::CrashPoint("backups.archive.named");
  // The archive is made: a working folder that stays behind is only logged (and removed at the
  // next start).
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (ec) log.Error(os::SystemError("remove", work, ec.value()));
  return {};
}

void RemoveUnfinishedDBBackups(app::Context& ctx) {
  // The dump's option file holds the database password: one a crash left behind goes first.
  {
    const std::string tmp = tmpFolder();
    std::vector<std::string> stale;
    if (DIR* d = ::opendir(tmp.c_str())) {
      while (struct dirent* e = ::readdir(d))
        if (std::string_view(e->d_name).starts_with(kOptionFolder)) stale.push_back(tmp + "/" + e->d_name);
      ::closedir(d);
    }
    for (const auto& path : stale)
      if (!held(path)) removeQuietly(ctx, path);
  }
  const auto& conf = ctx.Conf();
  const std::string& folder = conf.DBBackupFolder;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  const std::string partial = std::string(kPartial) + conf.DBBackupFilePrefix;
  const std::string pending = kPendingCopy;
  for (const auto& n : names) {
    const std::string path = folder + "/" + n;
    if (held(path)) continue;
    struct stat st{};
    const bool oldWorkFolder = n.rfind(conf.DBBackupFilePrefix, 0) == 0 && n.size() > conf.DBBackupFilePrefix.size() &&
                               n.find_first_not_of("0123456789", conf.DBBackupFilePrefix.size()) == std::string::npos &&
                               ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (n.rfind(partial, 0) == 0 || oldWorkFolder) {
      ctx.Log().Info("Removing the unfinished DB backup ", path);
      removeQuietly(ctx, path);
      continue;
    }
    if (n.rfind(pending, 0) != 0) continue;
    // The copy a crash cut short is the failure it is.
    const auto marker = parseMarker(kPendingCopy, n);
    const uint64_t providerID = marker ? marker->first : 0;
    const std::string archive = marker ? marker->second : "";
    if (providerID && archiveStamp(archive, conf.DBBackupFilePrefix)) {
      auto [p, perr] = db::GetProvider(ctx.DB(), providerID);
      if (perr) {
        p.ID = static_cast<uint32_t>(providerID);
        p.Name = "(deleted)";
      }
      ctx.Log().Error("The copy of ", archive, " to the DB storage provider ", providerID,
                      " was cut short by a restart");
      NewDBBackupCtrl(ctx).createAlertDBBackupFailed(archive, p);
    }
    ::unlink(path.c_str());
  }
}

base::Result<std::vector<Backup>> dbBackupCtrl::GetAll() {
  std::vector<Backup> out;
  for (auto& e : WalkBackups(ctx_.Conf().DBBackupFolder, ctx_.Conf().DBBackupFilePrefix)) out.push_back({e.name});
  return {std::move(out), {}};
}

base::Result<Message> dbBackupCtrl::Restore(const std::string& name) {
  const auto& conf = ctx_.Conf();
  for (auto& e : WalkBackups(conf.DBBackupFolder, conf.DBBackupFilePrefix)) {
    if (e.name != name) continue;
    return {Message{"Please run the following command to restore a JORV DB backup after terminating JORV: " +
                    conf.ScriptsPath + "/restore_dbs.sh " + conf.DBBackupFolder + "/" + name + " " +
                    conf.DBBackupFolder + "/"},
            {}};
  }
  return {{},
          errors::NewError(10102102, "Could not restore from DB backup.Error: Could not find backup " + name + " to restore")
              .WithStatus(404)};
}

base::Result<base::Empty> dbBackupCtrl::Create() {
  if (app::IsMaintenanceMode()) {
    ctx_.Log().Error("JORV in maintenance mode.");
    return {{}, errors::NewError(10104101, "JORV in maintenance mode.").WithStatus(503)};
  }
  std::vector<db::Provider> providers;
  {
    app::LockedMode locked;
    const auto& conf = ctx_.Conf();
    const std::string folder = conf.DBBackupFolder;
    const std::string name = conf.DBBackupFilePrefix + std::to_string(nextStamp(folder, conf.DBBackupFilePrefix));
    if (auto err = DumpAllJORV2DBToGzip(ctx_, folder, name)) {
      createAlertDBBackupNotMade(name, err.Text());
      return {{}, errors::NewError(10102101, "Could not create DB backup. Err: " + err.Text()).WithStatus(500)};
    }
    const std::string mode(db::ProviderModeText(db::ProviderMode::DBStorage));
    auto [list, perr] = db::GetProvidersByTypeAndMode(ctx_.DB(), mode, "S3");
    if (perr && db::ReadFailed(perr)) ctx_.Log().Error(perr);
    providers = list;
    const std::string archive = name + ".tar.gz";
    for (const auto& p : providers) {
      const std::string marker = pendingMarker(kPendingCopy, folder, archive, p.ID);
      makeMarker(ctx_, marker);
      auto holding = std::make_shared<Holding>(std::vector<std::string>{marker});
      bool ok = app::StartJob(ctx_, [folder, archive, p, marker, holding](app::Context& job, std::stop_token stop) {
        (void)NewDBBackupCtrl(job).copyToDBStorageProvider(folder, archive, p, stop);
        ::unlink(marker.c_str());
      });
      if (!ok) {
        ctx_.Log().Error("Could not start the copy of ", archive, ": the job pool is full");
        createAlertDBBackupFailed(archive, p);
        ::unlink(marker.c_str());
      }
    }
  }
  if (!app::StartJob(ctx_, [providers](app::Context& job, std::stop_token) { NewDBBackupCtrl(job).cleanUpOld(providers); }))
    ctx_.Log().Error("Could not start the pruning of the backups: the job pool is full");
  return {base::Empty{}, {}};
}

void dbBackupCtrl::createAlertDBBackupFailed(const std::string& archive, const db::Provider& p) {
  db::Alert a;
  a.ObjectType = "DB Backup";
  a.SubType = "DB storage Provider";
  a.Level = "Failure";
  a.Title = "Failed to copy DB Backup to DB storage Provider";
  a.ObjectID = std::to_string(p.ID);
  a.Description = "Failed to copy " + archive + " to DB storage Provider: " + p.Name + "(" + std::to_string(p.ID) + ").";
  (void)a.Create(ctx_.DB());
}

void dbBackupCtrl::createAlertDBBackupNotMade(const std::string& name, const std::string& error) {
  db::Alert a;
  a.ObjectType = "DB Backup";
  a.SubType = "DB Backup";
  a.Level = "Failure";
  a.Title = "Failed to create DB Backup";
  a.Description = "Failed to create " + name + ".tar.gz: " + error;
  (void)a.Create(ctx_.DB());
}

base::Error dbBackupCtrl::copyToDBStorageProvider(const std::string& folder, const std::string& archive,
                                                   const db::Provider& p, std::stop_token stop) {
  app::LockedMode locked;
  auto [t, err] = s3Target(ctx_, p, stop);
  if (err) {
    createAlertDBBackupFailed(archive, p);
    return err;
  }
  const std::string local = folder + "/" + archive;
  const std::string key = t.keyFolder + archive;
  Uploading uploading(flightName(p.ID, archive));
  base::CrashPoint("backups.copy.started");
  if (auto uerr = t.client->UploadFile(t.bucket, key, local)) {
    ctx_.Log().Error("Failed to upload backup ", archive, " to the S3 bucket ", t.bucket, ". Err: ", uerr);
    createAlertDBBackupFailed(archive, p);
    return uerr;
  }
  ctx_.Log().Info("Uploaded ", local, " to bucket ", t.bucket, " at ", key);
  if (uploading.end()) {
    ctx_.Log().Info("The backup ", archive, " was pruned while it was copied: its copy goes too");
    return deleteCopy(ctx_, t, archive);
  }
  return {};
}

void dbBackupCtrl::cleanUpOld(const std::vector<db::Provider>& providers) {
  app::LockedMode locked;
  const auto& conf = ctx_.Conf();
  const std::string& folder = conf.DBBackupFolder;
  finishPrunedCopies();
  std::vector<int64_t> stamps;
  for (auto& e : WalkBackups(folder, conf.DBBackupFilePrefix))
    if (e.timestamp) stamps.push_back(*e.timestamp);
  const std::vector<int64_t> pruned = PrunedTimestamps(stamps, conf.DBTotalBackups);
  // The copies owed a delete are on the disk before their archives leave it, so that a crash in
  // between leaves the record for the next run and not a copy in the bucket for ever.
  std::vector<std::string> markers;
  for (int64_t t : pruned)
    for (const auto& p : providers)
      markers.push_back(pendingMarker(kPendingDelete, folder, archiveName(conf.DBBackupFilePrefix, t), p.ID));
  Holding holding(markers);
  for (const auto& m : markers) makeMarker(ctx_, m);
  if (!markers.empty())
    if (auto err = syncFile(folder, O_RDONLY | O_DIRECTORY)) ctx_.Log().Error(err);
  for (int64_t t : pruned) {
    const std::string archive = archiveName(conf.DBBackupFilePrefix, t);
    const std::string path = folder + "/" + archive;
    // An archive that stays on the disk keeps its copies; one that another run removed first
    // counts as pruned.
    bool removed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    if (!removed) {
      ctx_.Log().Error(os::SystemError("remove", path, errno));
    } else {
      ctx_.Log().Info("removed backup : ", path);
    }
    base::CrashPoint("backups.prune.removed");
    for (const auto& p : providers) {
      const std::string marker = pendingMarker(kPendingDelete, folder, archive, p.ID);
      if (removed) {
        notePruned(p.ID, archive);
        // A failed delete (logged where it failed) stays owed: the next run tries again.
        if (cleanUpOldFromDBStorageProvider(archive, p)) continue;
      }
      ::unlink(marker.c_str());
    }
  }
}

void dbBackupCtrl::finishPrunedCopies() {
  const auto& conf = ctx_.Conf();
  const std::string& folder = conf.DBBackupFolder;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = folder + "/" + n;
    const auto marker = parseMarker(kPendingDelete, n);
    if (!marker || held(path)) continue;
    const auto& [providerID, archive] = *marker;
    // The run that made the record never removed the archive: its copies stay with it.
    if (!archiveStamp(archive, conf.DBBackupFilePrefix) || os::Exists(folder + "/" + archive)) {
      ::unlink(path.c_str());
      continue;
    }
    auto [p, perr] = db::GetProvider(ctx_.DB(), static_cast<uint32_t>(providerID));
    if (perr) {
      ctx_.Log().Error("The copy of the pruned backup ", archive, " in the DB storage provider ", providerID,
                       " is not deleted: ", perr);
      if (!db::ReadFailed(perr)) ::unlink(path.c_str());  // the provider is gone
      continue;
    }
    if (!cleanUpOldFromDBStorageProvider(archive, p)) ::unlink(path.c_str());
  }
}

base::Error dbBackupCtrl::cleanUpOldFromDBStorageProvider(const std::string& archive, const db::Provider& p) {
  app::LockedMode locked;
  auto [t, err] = s3Target(ctx_, p);
  if (err) return err;
  return deleteCopy(ctx_, t, archive);
}

// The scheduler's context already carries the "sched-backup-" request ID; its result is logged
// by Create.
void CreateDBBackup(app::Context& ctx) { (void)NewDBBackupCtrl(ctx).Create(); }

}  // namespace models
