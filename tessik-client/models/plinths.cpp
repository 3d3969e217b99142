#include "models/plinths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/crash_point.hpp"
#include "configuration/configuration.hpp"
#include "db/db.hpp"
#include "models/actions.hpp"
#include "models/messages.hpp"
#include "models/storage.hpp"
#include "os/files.hpp"
#include "peer/http.hpp"
#include "peer/upgrade_server.hpp"
#include "tessiklog/tessiklog.hpp"
#include "os/process.hpp"

namespace fs = std::filesystem;

namespace models {

using configuration::Conf;

namespace {

// Messages with a download or an installation running.
std::mutex g_busy_mu;
std::set<uint32_t> g_busy;

// Holds a message for one task; released when the last copy goes.
struct BusyToken {
  explicit BusyToken(uint32_t i) : id(i) {}
  BusyToken(const BusyToken&) = delete;
  BusyToken& operator=(const BusyToken&) = delete;
  uint32_t id;
  bool released = false;  // under g_busy_mu
  ~BusyToken() {
    std::lock_guard<std::mutex> l(g_busy_mu);
    if (!released) g_busy.erase(id);
  }
};
using Busy = std::shared_ptr<BusyToken>;

// Writes a task's final state and frees its message in one step: whoever sees that state can
// start the next task at once, and no new task can start before the state is written.
void Finish(const Busy& busy, const std::function<void()>& write) {
  std::lock_guard<std::mutex> l(g_busy_mu);
  write();
  if (!busy->released) g_busy.erase(busy->id);
  busy->released = true;
}

Busy TakeBusy(uint32_t id) {
  {
    std::lock_guard<std::mutex> l(g_busy_mu);
    if (!g_busy.insert(id).second) return nullptr;
  }
  return std::make_shared<BusyToken>(id);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string PackageFolder(uint32_t plinthID) { return Conf.DownloadPath + std::to_string(plinthID); }

// What a download writes goes first under the final name with this suffix, and is moved to the
// final name only once the package is stored: a stop in between leaves only such names, which
// the next start removes.
constexpr std::string_view kPartial = ".tessik-part";

std::string Partial(const std::string& path) { return path + std::string(kPartial); }

base::Error Fail(uint32_t messageID, const std::string& status, const base::Error& e) {
  tessiklog::Error(e.Text());
  MessagesCtrls::SetErrorMessage(messageID, e.Text());
  MessagesCtrls::UpdateMessageUpgradeStatus(messageID, status);
  return e;
}

Answer Served(uint32_t messageID) {
  Answer a;
  auto [m, err] = MessagesCtrls::GetMessage(messageID);
  if (err) {
    tessiklog::Error(err.Text());
    a.status = 500;
    a.err = err;
    return a;
  }
  a.message = m;
  return a;
}

// Moves a stored package's files from their partial names to the final ones (what is there
// already under a final name is an older attempt's and goes).
base::Error MoveIntoPlace(const db::PLINTH& p) {
  auto [name, nerr] = ArchiveName(p.PLINTHURL);
  if (nerr) return nerr;
  std::error_code ec;
  const std::pair<std::string, std::string> moves[] = {{PackageFolder(p.ID), "tessik.download.folder_moved"},
                                                       {Conf.DownloadPath + name, ""}};
  for (const auto& [to, point] : moves) {
    const std::string from = Partial(to);
    if (!fs::exists(fs::symlink_status(from))) continue;
    fs::remove_all(to, ec);
    if (ec) return base::Error("remove " + to + ": " + ec.message());
    fs::rename(from, to, ec);
    if (ec) return base::Error("rename " + from + ": " + ec.message());
    if (!point.empty()) base::CrashPoint(point);
  }
  base::CrashPoint("tessik.download.moved");
  return {};
}

// Fetches, checks and unpacks one Plinth, then stores it with its elements and actions.
base::Error DownloadOne(const db::PLINTH& p, const peer::Package& pkg) {
  auto [name, nerr] = ArchiveName(p.PLINTHURL);
  if (nerr) return nerr;
  const std::string final_archive = Conf.DownloadPath + name;
  const std::string final_folder = PackageFolder(p.ID);
  const std::string archive = Partial(final_archive);
  const std::string folder = Partial(final_folder);
  const uint64_t cap = static_cast<uint64_t>(Conf.MaxPackageSize);
  const std::string too_large =
      "the package " + name + " is larger than the limit of " + std::to_string(cap) + " bytes";
  // A size the server declares beyond the limit is refused before anything is fetched.
  {
    const std::string& declared = p.PLINTHSize;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = declared.empty() ? 0 : std::strtoull(declared.c_str(), &end, 10);
    if (!declared.empty() && *end == '\0' && errno == 0 && declared[0] != '-' && n > cap)
      return base::Error(too_large);
  }
  tessiklog::Info(archive);
  Fd out;
  out.fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) return base::Error("open " + archive + ": " + std::strerror(errno));
  tessiklog::Info("Creating file ", archive);

  peer::HttpCall call;
  call.url = p.PLINTHURL;
  call.timeout_seconds = 0;  // a package may take long; a stalled transfer gives up after 60 s
  call.stall_seconds = 60;
  std::string write_error;
  uint64_t received = 0;
  call.sink = [&](const char* data, size_t n) {
    received += n;
    if (received > cap) {
      write_error = too_large;
      return false;
    }
    while (n > 0) {
      ssize_t w = ::write(out.fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        write_error = "write " + archive + ": " + std::strerror(errno);
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  auto [ans, ferr] = peer::Do(call);
  if (!write_error.empty()) return base::Error(write_error);
  if (ferr) return ferr;
  if (ans.status < 200 || ans.status >= 300)
    return base::Error("GET " + p.PLINTHURL + " answered " + std::to_string(ans.status));

  base::CrashPoint("tessik.download.fetched");
  auto [sums, cerr] = os::CalcChecksum(archive);
  if (cerr) return base::Error("Could not verify the checksum of PLINTH with error: " + cerr.Text());
  tessiklog::Info("Computed checksum is ", sums.md5, ", and stored checksum is ", p.PLINTHChecksum);
  if (sums.md5 != p.PLINTHChecksum && sums.sha256 != p.PLINTHChecksum)
    return base::Error("The checksum of " + name + " does not match with the stored checksum.");

  // A download tried again starts from an empty folder: nothing of an earlier attempt stays.
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return base::Error("remove " + folder + ": " + ec.message());
  tessiklog::Info("Extracting file '", archive, "' to ", folder);
  if (base::Error e = os::DecompressFile(archive, folder)) return e;
  base::CrashPoint("tessik.download.unpacked");

  tessiklog::Info("Checking integrity of files in the tarball.");
  for (const db::ElementAction& a : pkg.actions) {
    std::string file = a.Filename;
    const bool copy = a.Function == "CopyDirAction" || a.Function == "CopyFileAction";
    if (copy && !os::IsContainedRelative(file))
      return base::Error("the file name \"" + file + "\" of action " + std::to_string(a.ID) +
                         " lies outside the package");
    if (a.Function == "CopyDirAction") {
      file += ".tar.gz";
      tessiklog::Info("First extract the file ", folder + "/" + file);
      tessiklog::Info("Decompressing...");
      if (base::Error e = os::DecompressFile(folder + "/" + file, folder)) return e;
    }
    if (copy) {
      tessiklog::Info("Action ", a.ID, " ", a.Function);
      tessiklog::Info("Filename is ", file, ", destination is ", folder, ", and checksum is ", a.Checksum);
      if (!validateChecksum(file, a.Checksum, folder)) return base::Error("Checksum of the file is corrupted.");
    }
  }
  if (base::Error e = db::StorePackage(pkg.actions, pkg.elements, p)) return e;
  base::CrashPoint("tessik.download.stored");
  return MoveIntoPlace(p);
}

// A failed download leaves nothing on disk: neither the archive nor what was unpacked of it.
void RemoveDownload(const db::PLINTH& p) {
  std::vector<std::string> paths = {PackageFolder(p.ID)};
  if (auto [name, err] = ArchiveName(p.PLINTHURL); !err) paths.push_back(Conf.DownloadPath + name);
  for (const std::string& path : paths)
    for (const std::string& f : {path, Partial(path)}) {
      std::error_code ec;
      fs::remove_all(f, ec);
      if (ec) tessiklog::Warn("remove ", f, ": ", ec.message());
    }
}

void DownloadWorker(Busy busy, uint32_t messageID, uint32_t plinthID, peer::Package pkg) {
  for (const db::PLINTH& p : pkg.plinths) {
    if (p.ID != plinthID) continue;
    if (auto [stored, err] = db::GetPLINTHByID(p.ID); !err) continue;
    else if (!err.IsNotFound()) {
      return Finish(busy, [&] { Fail(messageID, db::kDownloadFailed, err); });
    }
    if (base::Error e = DownloadOne(p, pkg)) {
      RemoveDownload(p);
      return Finish(busy, [&] { Fail(messageID, db::kDownloadFailed, e); });
    }
  }
  Finish(busy, [&] { MessagesCtrls::UpdateMessageUpgradeStatus(messageID, db::kDownloaded); });
}

// Removes the package files but keeps the database dumps, the copy to go back to.
void RemovePackageFiles(uint32_t plinthID, const std::string& archiveURL) {
  std::error_code ec;
  const std::string folder = PackageFolder(plinthID);
  std::string keep = fs::path(folder + Conf.BackupPath).lexically_normal().string();
  while (keep.size() > 1 && keep.back() == '/') keep.pop_back();
  std::function<void(const std::string&)> prune = [&](const std::string& dir) {
    std::vector<std::string> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path().lexically_normal().string());
    for (const std::string& e : entries) {
      if (e == keep) continue;
      if (keep.rfind(e + "/", 0) == 0 && fs::is_directory(fs::symlink_status(e))) {
        prune(e);  // a folder on the way to the dumps
        continue;
      }
      fs::remove_all(e, ec);
    }
  };
  prune(folder);
  if (auto [name, err] = ArchiveName(archiveURL); !err) fs::remove(Conf.DownloadPath + name, ec);
}

base::Error Dump(const std::string& database, const std::string& file) {
  tessiklog::Info("run /usr/bin/mysqldump --defaults-extra-file=", Conf.MySQLConfPath, " ", database, " > ", file);
  os::RunOptions o;
  o.stdout_file = file;
  os::RunResult r = os::Run({"/usr/bin/mysqldump", "--defaults-extra-file=" + Conf.MySQLConfPath, "--", database}, o);
  if (r.err) {
    tessiklog::Error(r.output);
    return base::Error("mysqldump " + database + ": " + r.err.Text() + (r.output.empty() ? "" : ": " + r.output));
  }
  return {};
}

// The outcome of an installation's detached scripts, which may end after the installation.
struct DetachedState {
  std::mutex mu;
  bool failed = false;
};

void UpgradeWorker(Busy busy, db::Message msg, uint32_t plinthID, bool reboot) {
  const uint32_t id = msg.ID;
  auto detached = std::make_shared<DetachedState>();
  auto fail = [&](const base::Error& e) { Finish(busy, [&] { Fail(id, db::kUpgradeFailed, e); }); };
  const std::string installed = ActionCtrls::GetInstalledVersion().version;
  bool upToDate = installed == msg.NextVersion;
  if (upToDate) {
    tessiklog::Info("The platform has the latest version.");
  } else {
    tessiklog::Info("Backing up the databases...");
    const std::string backups = PackageFolder(plinthID) + Conf.BackupPath;
    std::error_code ec;
    fs::create_directories(backups, ec);
    if (base::Error e = Dump(Conf.PlatformDBName, backups + Conf.PlatformDBName + ".sql")) return fail(e);
    if (base::Error e = Dump(Conf.DBName, backups + Conf.DBName + ".sql")) return fail(e);
    base::CrashPoint("tessik.install.dumped");

    tessiklog::Info("The message ID is ", id);
    auto [elements, eerr] = db::GetElementsOfPLINTH(plinthID);
    if (eerr) return fail(eerr);
    tessiklog::Info("Performing actions...");
    for (const db::Element& el : elements) {
      tessiklog::Info("Element ", el.ID, " ", el.ElementName, " ", el.ElementVersion);
      auto [actions, aerr] = db::GetActionsOfElement(el.ID);
      if (aerr) return fail(aerr);
      tessiklog::Info("The element has ", actions.size(), " actions");
      tessiklog::Info("The element name is ", el.ElementName);
      ActionFlags f0 = FlagsFor(el.ElementName, "");
      if (f0.installationDisk) tessiklog::Info("Updating installation disk contents...");
      for (const db::ElementAction& a : actions) {
        auto [params, perr] = ActionParameters(plinthID, a.Function, a.Filename, a.Parameter);
        if (perr) return fail(perr);
        ActionFlags flags = FlagsFor(el.ElementName, a.Function);
        base::Error e = ActionCtrls::RunAction(a.Function, params, flags, [id, detached](const base::Error& de) {
          std::lock_guard<std::mutex> l(detached->mu);
          detached->failed = true;
          Fail(id, db::kUpgradeFailed, base::Error("the detached installation script failed: " + de.Text()));
        });
        if (e) return fail(e);
        base::CrashPoint("tessik.install.action");
      }
    }
    auto [p, perr] = db::GetPLINTHByID(plinthID);
    if (perr) return fail(perr);
    tessiklog::Info("Set the installed version to ", p.PackageVersion);
    if (base::Error e = ActionCtrls::SetInstalledVersion(p.PackageVersion)) return fail(e);
    base::CrashPoint("tessik.install.version_written");
    RemovePackageFiles(plinthID, p.PLINTHURL);
    base::CrashPoint("tessik.install.files_removed");
    if (!reboot) {
      tessiklog::Info("run ", Conf.RestartService);
      if (base::Error e = ActionCtrls::PerformCustomScriptAction("", 0, Conf.RestartService)) return fail(e);
    }
  }
  {
    // A detached script that failed already has said so; one that fails later will.
    std::lock_guard<std::mutex> l(detached->mu);
    if (detached->failed) return;
    // The message stays taken while its nodes restart.
    auto upgraded = [&] { MessagesCtrls::UpdateMessageUpgradeStatus(id, db::kUpgraded); };
    if (reboot && !upToDate) upgraded();
    else return Finish(busy, upgraded);
  }
  // At the installed version already nothing changed, so no node needs a restart.
  if (base::Error e = RestartAllNodes()) fail(e);
}

}  // namespace

void RepairAtStart() {
  // A download that was running: a stored package is whole (only its files may still wait to
  // be moved into place); one not stored is gone, and the message says so.
  if (auto [running, err] = db::GetMessagesWithStatus(db::kDownloading); err) {
    tessiklog::Error("The downloads cut short cannot be read: ", err.Text());
  } else {
    for (const db::Message& m : running) {
      auto [p, perr] = db::GetPLINTHByID(m.PLINTHID);
      if (!perr) {
        if (base::Error e = MoveIntoPlace(p)) {
          Fail(m.ID, db::kDownloadFailed, e);
          continue;
        }
        tessiklog::Info("The download of message ", m.ID, " had ended before the stop: it is Downloaded");
        MessagesCtrls::SetErrorMessage(m.ID, "");
        MessagesCtrls::UpdateMessageUpgradeStatus(m.ID, db::kDownloaded);
      } else if (perr.IsNotFound()) {
        std::error_code ec;
        fs::remove_all(PackageFolder(m.PLINTHID), ec);
        Fail(m.ID, db::kDownloadFailed,
             base::Error("the download was cut short by a stop of the service; nothing of it was kept"));
      } else {
        tessiklog::Error("The download of message ", m.ID, " cannot be repaired: ", perr.Text());
      }
    }
  }
  // An installation that was running is failed: its steps done so far stay done, as for a
  // failed action, and the package stays to be installed again.
  if (auto [running, err] = db::GetMessagesWithStatus(db::kUpgrading); err) {
    tessiklog::Error("The installations cut short cannot be read: ", err.Text());
  } else {
    const std::string installed = ActionCtrls::GetInstalledVersion().version;
    for (const db::Message& m : running) {
      std::string text = "the installation was cut short by a stop of the service";
      if (!m.NextVersion.empty() && installed == m.NextVersion)
        text += " after the version " + installed + " was recorded";
      Fail(m.ID, db::kUpgradeFailed, base::Error(text));
    }
  }
  // What no stored package owns: the partial files of a download cut short.
  std::error_code ec;
  for (fs::directory_iterator it(Conf.DownloadPath, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > kPartial.size() && name.ends_with(kPartial)) {
      std::error_code rec;
      fs::remove_all(it->path(), rec);
      tessiklog::Info("Removed the partial download ", it->path().string());
    }
  }
  ActionCtrls::RemovePartialVersion();
}

base::Result<std::string> ArchiveName(const std::string& url) {
  std::string path = url;
  size_t q = path.find_first_of("?#");
  if (q != std::string::npos) path.resize(q);
  size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t last = path.rfind('/');
  std::string name = last == std::string::npos ? path : path.substr(last + 1);
  if (name.empty() || name == "." || name == "..")
    return {"", base::Error("the package address \"" + url + "\" names no archive file")};
  return {name, {}};
}

bool validateChecksum(const std::string& filename, const std::string& expected, const std::string& folder) {
  auto [sums, err] = os::CalcChecksum((fs::path(folder) / filename).string());
  if (!err && (sums.md5 == expected || sums.sha256 == expected)) return true;
  tessiklog::Info("Calculated md5checksum is ", sums.md5, ", calculated sha256checksum is ", sums.sha256,
                  ", and stored checksum is ", expected);
  return false;
}

Answer PLINTHCtrls::Download(uint32_t messageID) {
  Answer a;
  auto [plinthID, err] = MessagesCtrls::GetPLINTHID(messageID);
  if (err) return {{}, 404, err};
  Busy busy = TakeBusy(messageID);
  if (!busy) return {{}, 409, base::Error("a download or an installation of this message is running")};
  tessiklog::Info("Download PLINTH with ID ", plinthID);
  auto [pkg, perr] = peer::GetPLINTHsFromServer(peer::PLINTHAddress(plinthID));
  if (perr) {
    tessiklog::Error(perr.Text());
    return {{}, 500, perr};
  }
  tessiklog::Info("Length of PLINTHs is ", pkg.plinths.size(), ", length of elements is ", pkg.elements.size(),
                  ", len actions: ", pkg.actions.size());
  MessagesCtrls::SetErrorMessage(messageID, "");
  MessagesCtrls::UpdateMessageUpgradeStatus(messageID, db::kDownloading);
  // The answer shows the state this request set; read after the worker starts, it could
  // already show the worker's end.
  auto answer = Served(messageID);
  std::thread(DownloadWorker, busy, messageID, plinthID, std::move(pkg)).detach();
  return answer;
}

Answer PLINTHCtrls::Upgrade(uint32_t messageID) {
  // A message with a download or an installation running is refused before anything is read
  // or written: the running task owns its status and error text.
  Busy busy = TakeBusy(messageID);
  if (!busy) return {{}, 409, base::Error("a download or an installation of this message is running")};
  auto [msg, err] = db::GetMessageByID(messageID);
  if (err) {
    Fail(messageID, db::kUpgradeFailed, err);
    return {{}, 404, err};
  }
  tessiklog::Info("The PLINTH ID is ", msg.PLINTHID);
  auto [p, perr] = db::GetPLINTHByID(msg.PLINTHID);
  if (perr) {
    Fail(messageID, db::kUpgradeFailed, perr);
    return {{}, perr.IsNotFound() ? 404 : 500, perr};
  }
  MessagesCtrls::SetErrorMessage(messageID, "");
  MessagesCtrls::UpdateMessageUpgradeStatus(messageID, db::kUpgrading);
  auto answer = Served(messageID);  // before the worker can move the state on, as above
  std::thread(UpgradeWorker, busy, msg, p.ID, p.UpdateReboot).detach();
  return answer;
}

}  // namespace models
