/*
 * Reads and changes the host's time settings and relays similar requests to a cluster's
 * controller. Host calls use the system clock, the zone folder, the NTP file and systemctl, with
 * the parsing and rebuilding of the NTP line kept in functions that touch no file. Cluster calls
 * go through callCluster, and those that read something then through decodeOrFail. Two things are
 * shared by the whole process: the current zone, which SetTimeZones sets and TimeAt reads, and the
 * mutex around changes to the NTP file.
 */
#include "models/appliance/date_and_time.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "base/localzone.hpp"
#include "errors/errors.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "peer/controller_call.hpp"

namespace models {

namespace {

// A host command is given this long to end.
constexpr int kCommandSeconds = 120;

// The result has at least one piece, and a final line end yields a last empty piece: "a\n" gives
// "a" and "". Joining the pieces with line ends therefore restores the text exactly, which
// WriteNTPLine relies on.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = text.find('\n', b);
    if (e == std::string::npos) {
      out.push_back(text.substr(b));
      return out;
    }
    out.push_back(text.substr(b, e - b));
    b = e + 1;
  }
}

// A string shorter than the prefix compares unequal, so no length check is needed.
bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// A commented-out NTP line: "#", blanks, "NTP=".
bool commentedNTP(const std::string& line) {
  size_t i = 0;
  if (i >= line.size() || line[i] != '#') return false;
  ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // The index may equal the line's length here, which compare allows; a line of only "#" simply
  // does not match. "#FallbackNTP=" fails too, since the key has to follow the blanks directly.
  return line.compare(i, 4, "NTP=") == 0;
}

// One mutex for the process, because each request may have its own dntCtrl. It is allocated and
// not freed, so it stays usable while other statics are destroyed at exit.
std::mutex& ntpFileMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// An empty file is a success with empty text. The stream keeps no cause for a failed read, so EIO
// stands in for it.
base::Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, base::Error(os::PathError("open", path, errno))};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {{}, base::Error(os::PathError("read", path, EIO))};
  return {std::move(data), {}};
}

// Writes the text to a new file beside the path and renames it over the path, so that a reader
// (the time-sync service) sees the old file or the new one, whole. The file keeps its mode.
base::Error replaceFile(const std::string& path, const std::string& text) {
  // Used when the path does not exist yet; otherwise the old file's permission bits replace it.
  mode_t mode = 0660;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // The temporary name is fixed, so two calls for one path must not overlap; UpdateNTPServers
  // holds ntpFileMutex around its call. Being in the same folder keeps the rename within one file
  // system, where it is atomic.
  const std::string tmp = path + ".jorv-tmp";
  // The umask can narrow the mode given to open, and a leftover temporary file keeps its own, so
  // the fchmod below sets the mode again.
  os::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.fd < 0) return base::Error(os::PathError("open", tmp, errno));
  (void)::fchmod(fd.fd, mode);
  if (auto err = os::WriteAll(fd.fd, text.data(), text.size(), tmp)) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The data is flushed before the rename, so that a crash does not leave the real name on a file
  // whose contents never reached the disk. close is checked as well, since it can report a late
  // write error.
  if (::fsync(fd.fd) != 0 || ::close(fd.release()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Error(os::PathError("write", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Error(os::PathError("rename", path, e));
  }
  return {};
}

// Runs one systemctl verb on one unit. On failure the command's own output, with trailing line
// ends and blanks removed, is added to the error: output "Unit not found.\n" ends the text with ":
// Unit not found.".
base::Error systemctl(const std::string& verb, const std::string& unit) {
  auto res = os::RunCommand({"systemctl", verb, unit}, true, kCommandSeconds);
  if (res.err) {
    std::string out = res.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out.empty() ? res.err : base::Error(res.err.Text() + ": " + out);
  }
  return {};
}

base::Error fail500(int64_t code, std::string message) { return errors::NewError(code, std::move(message)).WithStatus(500); }

// What differs between the cluster calls. The text views do not own their characters, so they must
// point at literals or other storage that outlives the call.
struct ClusterCall {
  peer::ClusterChecks checks;
  std::string_view method = "GET";
  std::string path;
  std::optional<std::string> body;
  std::string_view failureLog;
  std::string_view undecodable;
};

// Every failure of a cluster's date-and-time call is answered 500, the controller's refusal too.
base::Result<peer::Response> callCluster(app::Context& ctx, uint32_t clusterID, const ClusterCall& c) {
  // An error from loading the cluster is passed on as it is, with the status it already carries;
  // the 500 below is set on errors from the sending step.
  auto [cluster, err] = peer::LoadCluster(ctx, clusterID, c.checks);
  if (err) return {{}, err};
  auto [res, serr] = peer::SendToController(ctx, cluster,
                                      {.method = c.method, .path = c.path, .body = c.body,
                                       .failureLog = c.failureLog, .undecodable = c.undecodable,
                                       .passFieldErrors = false});
  if (serr) return {{}, serr.WithStatus(500)};
  return {std::move(res), {}};
}

// A 2xx answer that is not what was asked for is a failure, not zeros.
template <class T>
base::Result<T> decodeOrFail(app::Context& ctx, const peer::Response& res, std::string_view undecodable,
                             bool list) {
  std::string why;
  T out{};
  bool ok;
  // The type picks the decoder: one with push_back is read as a list, others as an object. For a
  // list type the caller must also pass list as true, or the answer is refused before its body is
  // looked at.
  if constexpr (requires { out.push_back({}); }) {
    ok = list && peer::DecodeList(res.Body, out, &why);
  } else {
    ok = json::Decode(res.Body, out, &why);
  }
  if (!ok) {
    // The decoder's reason goes to the log only; the caller gets the general message.
    ctx.Log().Error("Undecodable answer of the controller: ", why);
    return {{}, base::Error(std::string(undecodable)).WithStatus(500)};
  }
  return {std::move(out), {}};
}

}  // namespace

// An active line without names gives an empty list, which differs from nullopt for no active line.
// Names are split on any run of white space, and later NTP lines are ignored.
std::optional<std::vector<std::string>> ReadNTPLine(const std::string& text) {
  for (const auto& line : splitLines(text)) {
    if (!startsWith(line, "NTP=")) continue;
    std::vector<std::string> names;
    std::istringstream words(line.substr(4));
    std::string w;
    while (words >> w) names.push_back(w);
    return names;
  }
  return std::nullopt;
}

// Each name gets a blank before it, so a and b become "NTP= a b", which ReadNTPLine reads back as
// the same two names. Names are written as given, so they must be checked first: a line end inside
// one would start a new line in the file.
std::string WriteNTPLine(const std::string& text, const std::vector<std::string>& names) {
  std::string ntp = "NTP=";
  for (const auto& n : names) ntp += " " + n;
  auto lines = splitLines(text);
  // The active line is looked for in the whole file before a commented one is considered;
  // otherwise an earlier "#NTP=" would be turned into a second active line. Just one line changes.
  auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return startsWith(l, "NTP="); });
  if (it == lines.end()) it = std::find_if(lines.begin(), lines.end(), commentedNTP);
  if (it != lines.end()) {
    *it = ntp;
  } else {
    // Text ending in a line end has an empty last piece, so the new line follows a blank one:
    // "[Time]\n" becomes "[Time]\n\nNTP= a".
    lines.push_back(ntp);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool ValidNTPServer(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are not
  // used; only whether parsing succeeded matters.
  unsigned char buf[16];
  if (::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1) return true;
  size_t b = 0;
  for (;;) {
    // Takes one label per round. For "a-b.c" the first is "a-b" with the dot at 3, then b moves to
    // 4 and "c" ends the name. A leading, doubled or final dot leaves an empty label and is
    // refused.
    size_t e = name.find('.', b);
    std::string label = name.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Unsigned, because isalnum is undefined for negative values other than EOF, which plain char
    // can hold for non-ASCII bytes.
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-') return false;
    if (e == std::string::npos) return true;
    b = e + 1;
  }
}

// An empty name passes. Two dots in a row are refused anywhere in the name, not only as a whole
// path part.
bool ValidZoneName(const std::string& name) {
  if (name.size() > 255 || name.find("..") != std::string::npos || (!name.empty() && name[0] == '/')) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '/' && c != '_' && c != '+' && c != '-' && c != '.') return false;
  return true;
}

VMTime TimeAt(std::time_t t) {
  std::tm tm{};
  base::localzone::ToLocal(t, tm);
  VMTime v;
  // tm counts months from 0 and years from 1900.
  v.Month = static_cast<uint32_t>(tm.tm_mon + 1);
  v.Day = static_cast<uint32_t>(tm.tm_mday);
  v.Year = static_cast<uint32_t>(tm.tm_year + 1900);
  v.Hour = static_cast<uint32_t>(tm.tm_hour);
  v.Minute = static_cast<uint32_t>(tm.tm_min);
  v.Second = static_cast<uint32_t>(tm.tm_sec);
  v.Timezone = tm.tm_zone ? tm.tm_zone : "";
  // Whole hours only: +05:30 is 19800 seconds and gives 5, -03:30 is -12600 and gives -3.
  v.Offset = tm.tm_gmtoff / 3600;  // truncated toward zero
  return v;
}

// The path is empty for the top folder and otherwise starts with "/". A folder that cannot be
// opened adds nothing and reports nothing, so GetTimeZones checks the top one itself.
void readFile(const std::string& dir, const std::string& path, std::vector<std::string>& out) {
  const std::string folder = dir + path;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order. The names are collected and the folder closed before going
  // deeper, so nested folders do not each hold a descriptor.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // Skips names that upper-casing would change. Digits and signs stay the same and are kept; a
    // lower-case folder is skipped with everything in it.
    if (std::toupper(static_cast<unsigned char>(n[0])) != static_cast<unsigned char>(n[0])) continue;
    struct stat st{};
    const std::string rel = path + "/" + n;
    // lstat does not follow links, so a link to a folder is listed as a name and cannot lead the
    // walk into a loop.
    if (::lstat((dir + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      readFile(dir, rel, out);
    } else {
      // Drops the leading "/": "/Europe/Paris" is listed as "Europe/Paris".
      out.push_back(rel.substr(1));
    }
  }
}

base::Result<VMTime> dntCtrl::GetDateAndTime() {
  std::time_t now = std::time(nullptr);
  VMTime v = TimeAt(now);
  ctx_.Log().Info("Time : ", v.Year, "-", v.Month, "-", v.Day, " ", v.Hour, ":", v.Minute, ":", v.Second, " ",
                  v.Timezone);
  return {v, {}};
}

base::Result<std::optional<std::vector<std::string>>> dntCtrl::GetTimeZones() {
  std::string dir = ctx_.Conf().ZoneInfoDir;
  // Opened only to tell a missing or unreadable folder, which is an error, from one without zone
  // names, which gives nullopt.
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // Kept before logging, which may change errno.
    int e = errno;
    ctx_.Log().Error("Dirictory ", dir, "can not be found. Error: ", os::PathError("open", dir, e));
    return {{}, fail500(10131108, "Could not read the time zone folder")};
  }
  ::closedir(d);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::vector<std::string> zones;
  readFile(dir, "", zones);
  if (zones.empty()) return {std::nullopt, {}};
  return {std::move(zones), {}};
}

base::Result<base::Empty> dntCtrl::SetTimeZones(const std::string& zone) {
  // "Local" succeeds and leaves the current zone as it is.
  if (zone == "Local") return {base::Empty{}, {}};
  auto [z, err] = base::localzone::Load(zone);
  if (err) {
    ctx_.Log().Error("Load location returns an error : ", err);
    return {{}, fail500(10131105, "Could not load time zone location")};
  }
  // Reached only after a successful load, so a bad name keeps the old zone. The change applies to
  // the whole process, and later TimeAt calls use it.
  base::localzone::SetCurrent(z);
  return {base::Empty{}, {}};
}

base::Result<std::optional<std::vector<std::string>>> dntCtrl::GetNTPServers() {
  // Needs no lock: replaceFile swaps the file by rename, so this reads either the old text or the
  // new.
  auto [text, err] = readWhole(ctx_.Conf().NTPServersConfFile);
  if (err) {
    ctx_.Log().Error("Open NTP Servers Config file returns an error : ", err);
    return {{}, fail500(10131106, "NTP Servers Conf File not found.")};
  }
  return {ReadNTPLine(text), {}};
}

base::Result<base::Empty> dntCtrl::UpdateNTPServers(const std::vector<std::string>& names) {
  // All names are checked before the file is touched, so one bad name changes nothing. An empty
  // list passes and leaves the line "NTP=".
  for (const auto& n : names) {
    if (!ValidNTPServer(n)) {
      ctx_.Log().Error("Not a host name or address: ", n);
      return {{}, errors::NewError(10131101, "Invalid Request data provided.").WithStatus(400)};
    }
  }
  const std::string& path = ctx_.Conf().NTPServersConfFile;
  {
    // Two changes at once would each rewrite the whole file from what they read.
    std::lock_guard<std::mutex> g(ntpFileMutex());
    auto [text, err] = readWhole(path);
    if (err) {
      ctx_.Log().Error("Open file returns an error : ", err);
      return {{}, fail500(10131103, "Could not read ntp server config file")};
    }
    if (auto werr = replaceFile(path, WriteNTPLine(text, names))) {
      ctx_.Log().Error("Write to file returns an error : ", werr);
      return {{}, fail500(10131104, "Could not write ntp server config file")};
    }
  }
  // Runs after the lock is released, so a slow restart does not hold up other changes. If it
  // fails, the new file stays in place although the call reports an error.
  if (auto rerr = systemctl("restart", "systemd-timesyncd")) {
    ctx_.Log().Error("Could not restart ntp service. Error : ", rerr);
    return {{}, fail500(10131107, "Could not restart ntp service")};
  }
  return {base::Empty{}, {}};
}

// start acts now and enable makes the service come up at boot. If enable fails, the service is
// left running; the error code tells which step failed.
base::Result<base::Empty> dntCtrl::EnableNTPDService() {
  ctx_.Log().Info("Start ntpd service");
  if (auto err = systemctl("start", "ntp.service")) {
    ctx_.Log().Error("Could not start ntpd service. Error : ", err);
    return {{}, fail500(10131109, "Could not start ntpd service")};
  }
  ctx_.Log().Info("Enable ntpd service");
  if (auto err = systemctl("enable", "ntp.service")) {
    ctx_.Log().Error("Could not enable ntpd service. Error : ", err);
    return {{}, fail500(10131111, "Could not enable ntpd service")};
  }
  return {base::Empty{}, {}};
}

// The reverse pair: a failed disable leaves the service stopped now but still set to start at
// boot.
base::Result<base::Empty> dntCtrl::DisableNTPDService() {
  if (auto err = systemctl("stop", "ntp.service")) {
    ctx_.Log().Error("Could not stop ntpd service. Error : ", err);
    return {{}, fail500(10131110, "Could not stop ntpd service")};
  }
  if (auto err = systemctl("disable", "ntp.service")) {
    ctx_.Log().Error("Could not disable ntpd service. Error : ", err);
    return {{}, fail500(10131112, "Could not disable ntpd service")};
  }
  return {base::Empty{}, {}};
}

// The same message serves both the sending step and decodeOrFail, so the caller sees one text
// wherever the answer proves unreadable.
base::Result<VMTime> dntCtrl::GetClusterDateAndTime(uint32_t clusterID) {
  constexpr std::string_view kUndecodable = "Failed to get date and time from cluster on the Quenlor API";
  auto [res, err] = callCluster(ctx_, clusterID,
                                {.checks = {.notFoundCode = 10131114, .notConnectedCode = 10131115},
                                 .path = "api/date_and_time",
                                 .failureLog = "Failed to get date and time from cluster using port:",
                                 .undecodable = kUndecodable});
  if (err) return {{}, err};
  return decodeOrFail<VMTime>(ctx_, res, kUndecodable, false);
}

base::Result<std::vector<std::string>> dntCtrl::GetClusterDateAndTimeTimezones(uint32_t clusterID) {
  constexpr std::string_view kUndecodable = "Failed to get timezones from cluster on the Quenlor API";
  auto [res, err] = callCluster(ctx_, clusterID,
                                {.checks = {.notFoundCode = 10131117, .notConnectedCode = 10131118},
                                 .path = "api/date_and_time/timezone",
                                 .failureLog = "Failed to get timezones from cluster using port:",
                                 .undecodable = kUndecodable});
  if (err) return {{}, err};
  return decodeOrFail<std::vector<std::string>>(ctx_, res, kUndecodable, true);
}

base::Result<std::vector<std::string>> dntCtrl::GetClusterDateAndTimeNtpServers(uint32_t clusterID) {
  constexpr std::string_view kUndecodable = "Failed to get NTP servers from cluster on the Quenlor API";
  auto [res, err] = callCluster(ctx_, clusterID,
                                {.checks = {.notFoundCode = 10131120, .notConnectedCode = 10131121},
                                 .path = "api/date_and_time/ntp_servers",
                                 .failureLog = "Failed to get ntp servers from cluster using port:",
                                 .undecodable = kUndecodable});
  if (err) return {{}, err};
  return decodeOrFail<std::vector<std::string>>(ctx_, res, kUndecodable, true);
}

base::Result<base::Empty> dntCtrl::UpdateClusterDateAndTimeNtpServers(
    uint32_t clusterID, const std::optional<std::vector<std::string>>& names) {
  // An absent list is sent as JSON null. The text is cleared before a present list is written,
  // because AppendValue adds to what is there.
  std::string body = "null";
  if (names) {
    body.clear();
    json::detail::AppendValue(body, *names);
  }
  auto [res, err] = callCluster(ctx_, clusterID,
                                {.checks = {.notFoundCode = 10131124, .notConnectedCode = 10131125},
                                 .method = "PUT",
                                 .path = "api/date_and_time/ntp_servers",
                                 .body = body,
                                 .failureLog = "Failed to put ntp servers from cluster using port:",
                                 .undecodable = "Failed to update NTP servers to cluster on the Quenlor API"});
  if (err) return {{}, err};
  return {base::Empty{}, {}};
}

// The zone name goes out as an object with the key "timezone". Success needs only an accepted
// request; the answer's content is not looked at.
base::Result<base::Empty> dntCtrl::UpdateClusterDateAndTimeTimezone(uint32_t clusterID, const std::string& zone) {
  auto [res, err] = callCluster(ctx_, clusterID,
                                {.checks = {.notFoundCode = 10131128, .notConnectedCode = 10131129},
                                 .method = "PUT",
                                 .path = "api/date_and_time/timezone",
                                 .body = json::Dump(TimeZone{zone}),
                                 .failureLog = "Failed to put timezones from cluster using port:",
                                 .undecodable = "Failed to update timezones to cluster on the Quenlor API"});
  if (err) return {{}, err};
  return {base::Empty{}, {}};
}

}  // namespace models
