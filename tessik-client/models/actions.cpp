/*
 * Runs the actions of a package, each given as a function name with text parameters, and keeps the
 * installed version file. FlagsFor and ActionParameters first turn the stored action into flags
 * and a parameter list, and RunAction then picks the place: a detached thread, this host, this
 * host and then the secondary nodes, or the installation disks. Local calls go through CallMethod,
 * which looks the name up in a fixed table. Errors are returned to the caller and end the action
 * at the first failure, except those of a detached script, which arrive through a callback.
 */
#include "models/actions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "base/crash_point.hpp"
#include "configuration/configuration.hpp"
#include "db/db.hpp"
#include "models/storage.hpp"
#include "os/files.hpp"
#include "tessiklog/tessiklog.hpp"
#include "os/process.hpp"

namespace fs = std::filesystem;

namespace models {

using configuration::Conf;

namespace {

// Element names are compared whole and with case, so "Tessik Installation" does not match "Tessik"
// in the second list. The two lists share no name, and therefore an element is never given both
// flags.
const char* const kInstallationDisk[] = {"InstallationStorageVM", "Dravik"};
const char* const kCopyToSecondaries[] = {"StorageAPI", "QuenlorAPI", "QuenlorUI", "QuenlorAPICloud",
                                          "QuenlorFile", "QuenlorCLI", "CloudInitAPI", "Tessik"};

template <size_t N>
bool In(const char* const (&set)[N], const std::string& name) {
  return std::any_of(std::begin(set), std::end(set), [&](const char* s) { return name == s; });
}

bool IsCopy(const std::string& f) { return f == "CopyFileAction" || f == "CopyDirAction"; }

std::string Trim(const std::string& s) {
  // A text of white space alone gives an empty string. For "4.2\n" the first kept index is 0 and
  // the last is 2, so 2 - 0 + 1 = 3 characters remain.
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

// The command's error is returned in either case; log_output decides only whether its output
// reaches the log.
base::Error RunLocal(const std::vector<std::string>& argv, bool log_output) {
  os::RunResult r = os::Run(argv);
  if (r.err) {
    if (log_output) tessiklog::Error(r.output);
    return r.err;
  }
  if (log_output) tessiklog::Debug(r.output);
  return {};
}

// The method of each function name an action can give, with the number of its parameters.
struct Method {
  // CallMethod compares this with the number of parameters before the call, because the lambdas
  // index v[0] and v[1] without a check of their own. A new entry must state exactly as many as
  // its lambda reads.
  size_t arity;
  std::function<base::Error(const std::string&, int, const std::vector<std::string>&)> call;
};

// Built once, on first use. UpdateGrubAction is deliberately handled elsewhere: it has no entry
// here, so RunAction accepts it only for installation disks and refuses it as a local action.
const std::map<std::string, Method>& Methods() {
  static const std::map<std::string, Method> m = {
      {"CopyFileAction", {2, [](auto& a, int p, auto& v) { return ActionCtrls::CopyFileAction(a, p, v[0], v[1]); }}},
      {"CopyDirAction", {2, [](auto& a, int p, auto& v) { return ActionCtrls::CopyDirAction(a, p, v[0], v[1]); }}},
      {"PerformCustomScriptAction",
       {1, [](auto& a, int p, auto& v) { return ActionCtrls::PerformCustomScriptAction(a, p, v[0]); }}},
      {"PerformUpdateSQLAction",
       {1, [](auto& a, int p, auto& v) { return ActionCtrls::PerformUpdateSQLAction(a, p, v[0]); }}},
      {"StopService", {1, [](auto& a, int p, auto& v) { return ActionCtrls::StopService(a, p, v[0]); }}},
      {"StartService", {1, [](auto& a, int p, auto& v) { return ActionCtrls::StartService(a, p, v[0]); }}},
  };
  return m;
}

base::Error CallMethod(const std::string& function, const std::string& addr, int port,
                       const std::vector<std::string>& params) {
  auto it = Methods().find(function);
  if (it == Methods().end()) return base::Error("the action function \"" + function + "\" names no action method");
  if (params.size() != it->second.arity)
    return base::Error("the action " + function + " takes " + std::to_string(it->second.arity) +
                       " parameters, not " + std::to_string(params.size()));
  return it->second.call(addr, port, params);
}

}  // namespace

ActionFlags FlagsFor(const std::string& elementName, const std::string& function) {
  ActionFlags f;
  f.installationDisk = In(kInstallationDisk, elementName);
  f.copyToSecondaries = In(kCopyToSecondaries, elementName);
  // Both parts must match: another function of the same element, such as a copy, runs in the
  // ordinary way and is waited for.
  f.detachedScript = elementName == "Tessik Installation" && function == "PerformCustomScriptAction";
  return f;
}

base::Result<std::vector<std::string>> ActionParameters(uint32_t plinthID, const std::string& function,
                                                        const std::string& filename, const std::string& parameter) {
  // Both paths are built by joining text, so DownloadPath has to end in a slash just as the
  // destination does. With DownloadPath "/data/", package 7, file "bin/api" and folder "/opt/",
  // the result is "/data/7/bin/api" and "/opt/bin/api".
  if (IsCopy(function)) {
    if (!os::IsContainedRelative(filename))
      return {{}, base::Error("the file name \"" + filename + "\" of a copy must stay inside the package")};
    if (!os::IsCleanAbsolute(parameter) || parameter.back() != '/')
      return {{}, base::Error("the destination folder \"" + parameter +
                              "\" of a copy must be an absolute folder path without \".\" or \"..\"")};
    return {{Conf.DownloadPath + std::to_string(plinthID) + "/" + filename, parameter + filename}, {}};
  }
  if (function == "UpdateGrubAction") {
    // Each single space separates, and empty parts are kept: "a  b" with two spaces gives "a", ""
    // and "b", and an empty text gives one empty part.
    std::vector<std::string> parts;
    std::string cur;
    for (char c : parameter) {
      if (c == ' ') {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    parts.push_back(cur);
    return {parts, {}};
  }
  // Other functions take the text as one parameter with its spaces, so a whole shell command or
  // SQL statement stays in one piece.
  return {{parameter}, {}};
}

base::Error ActionCtrls::CopyFileAction(const std::string&, int, const std::string& src, const std::string& dst) {
  tessiklog::Info("Local Copy from ", src, " to ", dst);
  return os::CopyFile(src, dst);
}

base::Error ActionCtrls::CopyDirAction(const std::string&, int, const std::string& src, const std::string& dst) {
  return localCopyDir(src, dst);
}

// Copies the contents of src into dst, merging with what is there, and calls itself for
// subfolders. Owner and mode are carried over for the entries, not for the outermost dst. The
// first error stops the copy and leaves what was copied so far.
base::Error localCopyDir(const std::string& src, const std::string& dst) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The loop also ends when reading the folder fails, so ec must be checked after it; otherwise a
  // partly read folder would pass for a complete one.
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return base::Error("open " + src + ": " + ec.message());
  // Directory order is unspecified; sorting by name makes every run copy, and fail, in the same
  // order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  fs::create_directories(dst, ec);
  if (ec) return base::Error("mkdir " + dst + ": " + ec.message());
  for (const auto& e : entries) {
    const std::string s = e.path().string();
    const std::string d = (fs::path(dst) / e.path().filename()).string();
    struct stat st{};
    // stat follows links, so a link in the source is copied as the file or folder it points to.
    if (::stat(s.c_str(), &st) != 0) return base::Error("stat " + s + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      if (!fs::exists(fs::symlink_status(d))) {
        fs::create_directory(d, ec);
        if (ec) return base::Error("failed to create directory: '" + d + "', error: '" + ec.message() + "'");
      }
      if (base::Error err = localCopyDir(s, d)) return err;
    } else {
      if (base::Error err = os::CopyFile(s, d)) return err;
    }
    // Set after the contents are written, so a restrictive mode cannot get in the way of the copy.
    // On Linux, giving a file to another owner needs privileges; without them the copy ends here
    // with an error.
    if (::lchown(d.c_str(), st.st_uid, st.st_gid) != 0)
      return base::Error("lchown " + d + ": " + std::strerror(errno));
    // The mask keeps only the permission bits: a source mode of 04755 becomes 0755, without
    // set-user-ID.
    if (::chmod(d.c_str(), st.st_mode & 0777) != 0) return base::Error("chmod " + d + ": " + std::strerror(errno));
  }
  return {};
}

base::Error ActionCtrls::PerformCustomScriptAction(const std::string& addr, int port, const std::string& command) {
  // Port 0 stands for this host, which is what CallMethod is given by RunAction; any other port
  // sends the command to the node at addr.
  if (port != 0) return RunOnNode(addr, port, command);
  tessiklog::Info("run ", command);
  return RunLocal({"bash", "-c", command}, true);
}

base::Error ActionCtrls::PerformUpdateSQLAction(const std::string&, int, const std::string& sql) {
  return db::PerformUpdateQueryToDatabase(Conf.PlatformDBConStr, sql);
}

base::Error ActionCtrls::StopService(const std::string&, int, const std::string& name) {
  // The "--" ends the options, so a name that starts with a dash is still read as a unit name.
  return RunLocal({"sudo", "systemctl", "stop", "--", name}, false);
}

base::Error ActionCtrls::StartService(const std::string&, int, const std::string& name) {
  return RunLocal({"sudo", "systemctl", "start", "--", name}, false);
}

void backupFile(const std::string& function, const std::vector<std::string>& params) {
  // Does nothing for functions other than copies. The backup is best effort: on a first
  // installation there is no destination to rename, which gives a warning and lets the copy go on.
  if (!IsCopy(function) || params.size() < 2) return;
  const std::string& dst = params[1];
  tessiklog::Info("Backup ", dst);
  std::error_code ec;
  // Only one backup generation is kept. The old one has to go first, since a rename cannot replace
  // a folder that is not empty.
  fs::remove_all(dst + ".back", ec);
  if (ec) tessiklog::Warn("remove ", dst, ".back: ", ec.message());
  fs::rename(dst, dst + ".back", ec);
  if (ec) tessiklog::Warn("rename ", dst, " ", dst, ".back: ", ec.message());
}

InstalledVersion ActionCtrls::GetInstalledVersion() {
  std::ifstream in(Conf.VersionFilePath, std::ios::binary);
  // An unreadable file yields an empty version and a log line, not an error, so callers have to
  // expect an empty text.
  if (!in) {
    tessiklog::Error("open ", Conf.VersionFilePath, ": ", std::strerror(errno));
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return {Trim(ss.str())};
}

namespace {
// In the same folder as the version file, because a rename cannot cross file systems.
std::string PartialVersionPath() { return Conf.VersionFilePath + ".tessik-part"; }
}  // namespace

void ActionCtrls::RemovePartialVersion() { ::unlink(PartialVersionPath().c_str()); }

base::Error ActionCtrls::SetInstalledVersion(const std::string& version) {
  // Written beside the file and moved over it, so that a stop at any moment leaves the old
  // version or the new one, never an empty or cut one.
  const std::string tmp = PartialVersionPath();
  // Removes the partial file and reports the cause. The errno value is passed as an argument, so
  // it is read before unlink can change it.
  auto failed = [&](const std::string& what, int err) {
    ::unlink(tmp.c_str());
    base::Error e(what + " " + Conf.VersionFilePath + ": " + std::strerror(err));
    tessiklog::Error(e.Text());
    return e;
  };
  // O_TRUNC drops what an earlier stop left under this name. The umask can narrow the mode given
  // here, which is why fchmod sets it again.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("open", errno);
  ::fchmod(fd, 0644);
  ssize_t w = ::write(fd, version.data(), version.size());
  // Saved at once, since the later close may overwrite errno.
  int werr = errno;
  // The data must be on disk before the rename, or a power loss could leave the new name with no
  // contents. A failed fsync is turned into a failed write by setting w to -1.
  if (w == static_cast<ssize_t>(version.size()) && ::fsync(fd) != 0) {
    werr = errno;
    w = -1;
  }
  ::close(fd);
  // A short write sets no errno: if 3 of 5 bytes were written, EIO is reported instead.
  if (w != static_cast<ssize_t>(version.size())) return failed("write", w < 0 ? werr : EIO);
  base::CrashPoint("tessik.version.partial");
  // From here on the new version counts on this host, even if a copy to a node below fails and the
  // error is returned.
  if (::rename(tmp.c_str(), Conf.VersionFilePath.c_str()) != 0) return failed("rename", errno);
  auto [nodes, err] = getControllerVDisksPerStorageNode();
  if (err) return err;
  for (const auto& [ip, disk] : nodes) {
    if (disk.NodeType == "primary") continue;
    tessiklog::Info("Coping also the version to controller vdisk of node type ", disk.NodeType);
    // The controller disk is addressed by a path built from its member and UUID: "r0" and "ab12"
    // give "/dev/IS-r0/ab12". The file keeps the same path on the node.
    if (base::Error e = copyFileToStorageNode(ip, "/dev/IS-" + disk.SelectedMember + "/" + disk.UUID,
                                              Conf.VersionFilePath, Conf.VersionFilePath, false))
      return e;
  }
  return {};
}

base::Error ActionCtrls::RunAction(const std::string& function, const std::vector<std::string>& params,
                                   const ActionFlags& flags,
                                   const std::function<void(const base::Error&)>& onDetachedFailure) {
  // The local stage. Actions for installation disks skip it entirely and go straight to the loop
  // over the nodes.
  if (!flags.installationDisk) {
    for (const auto& p : params) tessiklog::Info(p);
    if (flags.detachedScript) {
      tessiklog::Info("Run TESSIK script...");
      // Checked before the thread starts, so the caller gets this error directly and not through
      // the callback.
      if (params.size() != 1) return base::Error("the action " + function + " takes 1 parameter");
      // It may replace and restart this very service, so nothing waits for it.
      std::thread([function, params, onDetachedFailure] {
        base::Error e = CallMethod(function, "", 0, params);
        if (e) {
          tessiklog::Error("The detached TESSIK script failed: ", e.Text());
          if (onDetachedFailure) onDetachedFailure(e);
        }
      }).detach();
      // Success here means only that the script was started.
      return {};
    }
    if (Methods().find(function) == Methods().end())
      return base::Error("the action function \"" + function + "\" names no action method");
    // A package names where its files go, but on this host only below upgrade_path, so it
    // cannot replace the system's own files; a link on the way counts where it leads.
    if (IsCopy(function) && params.size() >= 2 && !os::LiesInside(params[1], Conf.UpgradePath))
      return base::Error("the copy destination \"" + params[1] + "\" lies outside the folder \"" +
                         Conf.UpgradePath + "\" (upgrade_path) that copies on this host are kept to");
    // Has to follow the checks above, because it moves the destination away: a refused action must
    // leave the host's files as they were.
    backupFile(function, params);
    tessiklog::Info("Function name ", function);
    tessiklog::Info("Call...");
    if (base::Error e = CallMethod(function, "", 0, params)) return e;
    if (!flags.copyToSecondaries) return {};
  }
  auto [nodes, err] = getControllerVDisksPerStorageNode();
  if (err) return err;
  for (const auto& [ip, disk] : nodes) tessiklog::Info("Storage node ", ip, ": ", disk.SelectedDevice);
  // A copy, since the destination may be replaced below for the secondary nodes.
  std::vector<std::string> p = params;
  const int port = static_cast<int>(Conf.DefaultStoragePort);
  // Nodes are served one after another, and the first failure ends the loop; nodes already served
  // keep their changes.
  for (const auto& [ip, disk] : nodes) {
    if (flags.installationDisk) {
      if (IsCopy(function)) {
        if (p.size() < 2) return base::Error("the action " + function + " takes 2 parameters");
        if (base::Error e = copyFileToStorageNode(ip, disk.SelectedDevice, p[0], p[1], true)) return e;
      } else if (function == "UpdateGrubAction") {
        if (base::Error e = updateGrubToStorageNode(ip, disk.SelectedDevice, p, true)) return e;
      } else if (function == "StopService" || function == "StartService") {
        tessiklog::Info(function == "StopService" ? "Stop service " : "Start service ", p.empty() ? "" : p[0]);
        if (base::Error e = CallMethod(function, "", 0, p)) return e;
      } else {
        if (p.empty()) return base::Error("the action " + function + " has no command");
        // Here the first parameter is a shell command, run on the node through its address and
        // storage port.
        if (base::Error e = ActionCtrls::PerformCustomScriptAction(ip, port, p[0])) return e;
      }
      continue;
    }
    if (disk.NodeType == "primary") continue;
    tessiklog::Info("Coping also to controller vdisk of node type ", disk.NodeType);
    if (p.size() < 2) return base::Error("the action " + function + " cannot be copied to the nodes: it has no destination");
    // The client's own files go to a fixed folder on the secondary nodes, whatever destination was
    // used on this host.
    if (p[0].find("tessik-client") != std::string::npos) p[1] = "/root/tessik/";
    if (base::Error e = copyFileToStorageNode(ip, "/dev/IS-" + disk.SelectedMember + "/" + disk.UUID, p[0], p[1], false))
      return e;
  }
  return {};
}

}  // namespace models
