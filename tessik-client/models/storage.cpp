/*
 * Picks one virtual disk and its first partition for each storage node, changes files on such
 * partitions over ssh, and restarts the nodes over HTTP. getControllerVDisksPerStorageNode reads
 * nodes and disks from the platform database, ChooseControllerDisks joins them, and
 * RestartAllNodes walks the resulting map. copyFileToStorageNode and updateGrubToStorageNode take
 * the address and partition from their caller and do their work inside WithMounted. Both use /mnt
 * on the node and nothing here locks it, so two such calls must not overlap on one node. Failures
 * come back as a base::Error, and an empty one means success.
 */
#include "models/storage.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <sstream>
#include <thread>

#include "configuration/configuration.hpp"
#include "db/db.hpp"
#include "peer/http.hpp"
#include "tessiklog/tessiklog.hpp"
#include "os/process.hpp"

namespace models {

using configuration::Conf;

namespace {

// Keeps empty fields so that positions in parallel lists stay aligned: "a,,b" gives three elements
// and "" gives one empty element.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  // getline reports no last field after a trailing separator, so "a," would yield only "a" without
  // this.
  if (!s.empty() && s.back() == sep) out.emplace_back();
  if (s.empty()) out.emplace_back();
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An empty HOME counts as unset; the password database is asked next, and /root is the last
// resort. SSHOptions builds the key and known_hosts paths from the result.
std::string HomeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/root";
}

// Returns a reference, so a missing column needs the static empty string, which outlives the call.
// ToInt then turns that into 0.
const std::string& Get(const db::RawRow& row, const std::string& col) {
  static const std::string empty;
  for (const auto& [k, v] : row)
    if (k == col) return v;
  return empty;
}

int64_t ToInt(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

}  // namespace

// Members and devices of a node are parallel lists: the device at index i belongs to the member at
// index i. With disk members "m3,m2", node members "m1,m2" and devices "/dev/sda,/dev/sdb", the
// result is m2 with /dev/sdb. The disk's order decides when several members match, and a pair of
// empty strings means none did.
std::pair<std::string, std::string> storageInVDiskMembers(const std::string& diskMembers,
                                                          const std::string& nodeMembers,
                                                          const std::string& nodeDevices) {
  auto dm = Split(diskMembers, ','), nm = Split(nodeMembers, ','), dev = Split(nodeDevices, ',');
  for (const auto& d : dm) {
    for (size_t i = 0; i < nm.size(); ++i) {
      // A device list shorter than the member list makes the surplus members count as not found.
      if (nm[i] == d && i < dev.size()) return {d, dev[i]};
    }
  }
  return {"", ""};
}

// Gives partition 1 of the disk that the device names, whether it is a whole disk or another
// partition: /dev/sdb2 becomes /dev/sdb1 and /dev/nvme0n1p2 becomes /dev/nvme0n1p1. The trailing
// digits are stripped first, then the disk's naming style decides what to append.
std::string InstallationPartition(const std::string& device) {
  size_t end = device.size();
  size_t start = end;
  while (start > 0 && IsDigit(device[start - 1])) --start;
  const std::string base = device.substr(device.rfind('/') == std::string::npos ? 0 : device.rfind('/') + 1);
  // Disks whose own name ends in a number name their partitions with a "p": nvme0n1p2,
  // mmcblk0p2, loop0p2.
  auto numbered_disk = [](const std::string& name) {
    return name.rfind("nvme", 0) == 0 || name.rfind("mmcblk", 0) == 0 || name.rfind("loop", 0) == 0 ||
           name.rfind("nbd", 0) == 0 || name.rfind("md", 0) == 0;
  };
  if (start == end) return device + "1";  // a whole disk: /dev/sdc
  // The digit required before the "p" tells a partition from a name that merely ends in that
  // letter: loop0 has "o" there and becomes loop0p1, while loop0p2 has "0" and becomes loop0p1 as
  // well.
  if (numbered_disk(base)) {
    // A partition "...p<N>" keeps its disk; the whole disk "nvme0n1" gets "p1".
    if (start >= 2 && device[start - 1] == 'p' && IsDigit(device[start - 2])) return device.substr(0, start) + "1";
    return device + "p1";
  }
  return device.substr(0, start) + "1";
}

// Reads the text between the first two underscores as month, day, four-digit year, hour, minute
// and second, in UTC: "a_03152021103000_b" is 15 March 2021, 10:30:00. Anything else yields the
// smallest int64_t, which sorts before every real stamp.
int64_t RealNameStamp(const std::string& realName) {
  size_t a = realName.find('_');
  if (a == std::string::npos) return std::numeric_limits<int64_t>::min();
  size_t b = realName.find('_', a + 1);
  std::string s = realName.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (s.size() != 14) return std::numeric_limits<int64_t>::min();
  // With only digits left, the std::stoi calls below cannot throw.
  for (char c : s)
    if (!IsDigit(c)) return std::numeric_limits<int64_t>::min();
  std::tm tm{};
  tm.tm_mon = std::stoi(s.substr(0, 2)) - 1;
  tm.tm_mday = std::stoi(s.substr(2, 2));
  tm.tm_year = std::stoi(s.substr(4, 4)) - 1900;
  tm.tm_hour = std::stoi(s.substr(8, 2));
  tm.tm_min = std::stoi(s.substr(10, 2));
  tm.tm_sec = std::stoi(s.substr(12, 2));
  // Second 60 is let through as a leap second. The day is not checked against the month; timegm
  // carries 31 February over into March.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(timegm(&tm));
}

// Joins every disk with every node that holds one of its members, so one disk can be chosen for
// several nodes. Each node address ends up with a single disk, and nodes without a match are
// absent from the map.
NodeMap ChooseControllerDisks(const std::vector<Storage>& nodes, const std::vector<VDisk>& disks) {
  NodeMap out;
  for (const VDisk& disk : disks) {
    for (const Storage& node : nodes) {
      auto [member, device] = storageInVDiskMembers(disk.Members, node.Members, node.Devices);
      if (member.empty()) continue;
      // A copy for each node, because the selected member, partition and node type differ between
      // nodes sharing the disk.
      VDisk d = disk;
      d.SelectedMember = member;
      d.SelectedDevice = InstallationPartition(device);
      d.NodeType = node.NodeType;
      d.DKID = node.ZkgroupID;
      tessiklog::Info("Storage node type is ", d.NodeType);
      tessiklog::Info("DK group is ", d.DKID);
      auto it = out.find(node.IP);
      if (it == out.end()) {
        out.emplace(node.IP, std::move(d));
        continue;
      }
      tessiklog::Info(it->second.RealName);
      // The disk with the earliest stamp wins, and on equal stamps the one seen first stays. A
      // name without a valid stamp counts as earliest.
      if (RealNameStamp(it->second.RealName) > RealNameStamp(d.RealName)) it->second = std::move(d);
    }
  }
  return out;
}

// Both queries must succeed; if either fails, the map is empty and the error says which data could
// not be read.
base::Result<NodeMap> getControllerVDisksPerStorageNode() {
  std::vector<db::RawRow> rows;
  if (base::Error e = db::PerformRawQueryToDatabase(Conf.PlatformDBConStr, Conf.SQLQuerySecondaryNodes,
                                                    {"members", "ip", "devices", "node_type", "zkgroup_id"}, rows))
    return {{}, base::Error("the storage nodes cannot be read from the platform database: " + e.Text())};
  std::vector<Storage> nodes;
  for (const auto& r : rows)
    nodes.push_back({Get(r, "members"), Get(r, "ip"), Get(r, "devices"), Get(r, "node_type"), Get(r, "zkgroup_id")});
  if (base::Error e = db::PerformRawQueryToDatabase(
          Conf.PlatformDBConStr, Conf.SQLQueryVDisks,
          {"type", "status", "name", "real_name", "vm_attached", "is_reserved", "size_mb", "uuid", "datastore_id",
           "members", "percentage", "vm_meta", "replicas", "master_nodes", "master_flags"},
          rows))
    return {{}, base::Error("the virtual disks cannot be read from the platform database: " + e.Text())};
  std::vector<VDisk> disks;
  for (const auto& r : rows) {
    VDisk d;
    d.Type = Get(r, "type");
    d.Status = Get(r, "status");
    d.Name = Get(r, "name");
    d.RealName = Get(r, "real_name");
    d.VMAttached = Get(r, "vm_attached");
    d.IsReserved = ToInt(Get(r, "is_reserved")) != 0;
    d.SizeMB = ToInt(Get(r, "size_mb"));
    d.UUID = Get(r, "uuid");
    d.DatastoreID = Get(r, "datastore_id");
    d.Members = Get(r, "members");
    d.Percentage = ToInt(Get(r, "percentage"));
    d.VMMeta = Get(r, "vm_meta");
    d.Replicas = ToInt(Get(r, "replicas"));
    d.MasterNodes = Get(r, "master_nodes");
    d.MasterFlags = Get(r, "master_flags");
    disks.push_back(std::move(d));
  }
  return {ChooseControllerDisks(nodes, disks), {}};
}

// Makes one literal word for a POSIX shell. A single quote cannot stand inside single quotes, so
// it closes them, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

// Shared by RunOnNode and rsync, so both connect in the same way. No user or system ssh
// configuration applies, BatchMode makes ssh fail instead of waiting for a password, and the
// node's host key must already be in known_hosts. A silent connection is dropped after about 4
// times 15 seconds.
std::vector<std::string> SSHOptions(int port) {
  const std::string home = HomeDir();
  return {"ssh",
          "-F", "/dev/null",
          "-i", home + "/.ssh/id_rsa",
          "-o", "IdentitiesOnly=yes",
          "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "UserKnownHostsFile=" + home + "/.ssh/known_hosts",
          "-o", "ConnectTimeout=" + std::to_string(Conf.DefaultTimeout > 0 ? Conf.DefaultTimeout : 30),
          "-o", "ServerAliveInterval=15",
          "-o", "ServerAliveCountMax=4",
          "-p", std::to_string(port),
          "-l", "root"};
}

// ssh hands the command to the remote shell as one string, so callers must pass variable parts
// through ShellQuote.
base::Error RunOnNode(const std::string& address, int port, const std::string& command) {
  tessiklog::Info("ssh to ", address, ", and run ", command);
  std::vector<std::string> argv = SSHOptions(port);
  // Ends the options, so an address starting with a dash is not read as one.
  argv.push_back("--");
  argv.push_back(address);
  argv.push_back(command);
  os::RunResult r = os::Run(argv);
  if (r.err) {
    tessiklog::Error(r.output);
    return base::Error("ssh " + address + ": " + command + ": " + r.err.Text());
  }
  tessiklog::Debug(r.output);
  return {};
}

namespace {

// Mounts the node's disk at /mnt for the steps in between and unmounts it on every way out.
base::Error WithMounted(const std::string& address, const std::string& device,
                        const std::function<base::Error(int port)>& steps) {
  const int port = static_cast<int>(Conf.DefaultStoragePort);
  // If the mount fails, the steps never run and there is nothing to unmount.
  if (base::Error e = RunOnNode(address, port, "mount " + ShellQuote(device) + " /mnt")) return e;
  base::Error e = steps(port);
  if (e) {
    // A failed step must not leave the disk mounted; the step's error is the one reported.
    if (base::Error u = RunOnNode(address, port, "umount /mnt")) tessiklog::Error(u.Text());
    return e;
  }
  // Success is reported only after the data is flushed and the disk unmounted. A failed sync still
  // unmounts but returns its own error.
  if (base::Error s = RunOnNode(address, port, "sync")) {
    RunOnNode(address, port, "umount /mnt");
    return s;
  }
  return RunOnNode(address, port, "umount /mnt");
}

}  // namespace

base::Error copyFileToStorageNode(const std::string& address, const std::string& device, const std::string& source,
                                  const std::string& destination, bool backup) {
  if (destination.empty() || destination.front() != '/')
    return base::Error("the destination " + destination + " on the node is not an absolute path");
  return WithMounted(address, device, [&](int port) -> base::Error {
    // The quoted form is for the shell commands; rsync gets the plain path, as --protect-args
    // keeps the remote shell from splitting or expanding it. In the check below, a destination of
    // /../etc/x resolves to /etc/x and is refused before anything is written.
    const std::string target = "/mnt" + destination;
    // The copy stays on the mounted disk: a link on it must not lead it out to the node's own files.
    if (base::Error e = RunOnNode(address, port, "case \"$(realpath -m -- " + ShellQuote(target) +
                                                     ")/\" in /mnt/*) ;; *) exit 1 ;; esac"))
      return base::Error("the destination " + destination + " on node " + address +
                         " does not stay on the disk mounted at /mnt: " + e.Text());
    // Each run with backup overwrites the previous ".back" copy.
    if (backup) {
      // A file that is new on the disk has nothing to keep.
      if (base::Error e = RunOnNode(address, port, "if [ -e " + ShellQuote(target) + " ]; then cp " + ShellQuote(target) +
                                                       " " + ShellQuote(target + ".back") + "; fi"))
        return e;
    }
    // rsync reaches the node with the same identity, known hosts and port as the commands.
    std::string rsh;
    // rsync takes its remote shell as a single string and splits it itself, so each option is
    // quoted to stay whole.
    for (const std::string& a : SSHOptions(port)) {
      if (!rsh.empty()) rsh += ' ';
      rsh += ShellQuote(a);
    }
    // --ignore-times: rsync's quick check takes a file of the same size and modification time
    // for unchanged and skips it, and a new kernel can match the old one in both (archives
    // built with fixed times do), which would leave the old file while reporting success.
    std::vector<std::string> argv = {"rsync", "-azh", "--ignore-times", "--protect-args", "-e", rsh, "--", source,
                                     address + ":" + target};
    tessiklog::Info("run rsync -azh ", source, " ", address, ":", target);
    os::RunResult r = os::Run(argv);
    if (r.err) {
      tessiklog::Error(r.output);
      return base::Error("rsync " + source + " " + address + ":" + target + ": " + r.err.Text());
    }
    return {};
  });
}

// Replaces text throughout the disk's grub.cfg; only the first two params are used.
base::Error updateGrubToStorageNode(const std::string& address, const std::string& device,
                                    const std::vector<std::string>& params, bool backup) {
  if (params.size() < 2) return base::Error("UpdateGrubAction needs the text to replace and its replacement");
  return WithMounted(address, device, [&](int port) -> base::Error {
    if (backup) {
      // Unlike the file copy, a missing grub.cfg is an error here and stops the edit.
      if (base::Error e = RunOnNode(address, port, "cp /mnt/boot/grub/grub.cfg /mnt/boot/grub/grub.cfg.bck")) return e;
    }
    // The pair "quiet", "splash" gives s/quiet/splash/g. ShellQuote shields the expression from
    // the shell, not from sed: the first text is a regular expression, and a slash in either must
    // arrive escaped. When nothing matches, sed still succeeds.
    std::string expr = "s/" + params[0] + "/" + params[1] + "/g";
    return RunOnNode(address, port, "sed -i -e " + ShellQuote(expr) + " /mnt/boot/grub/grub.cfg");
  });
}

// Success means the service answered with a status below 400, not that the node is up again. A
// request whose answer was lost is sent again.
base::Error restartDravik(const std::string& id) {
  tessiklog::Info("Restart Dravik ", id);
  peer::HttpCall call;
  call.method = "PUT";
  call.url = Conf.CoraldURL + "/zkNode/" + id;
  call.body = "reboot";
  call.headers = {"Connection: close", "Content-Type: text/plain"};
  call.timeout_seconds = 60;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto [ans, err] = peer::Do(call);
    if (!err && ans.status < 400) return {};
    // The last attempt returns without another pause, preferring the transport error over the
    // general text.
    if (attempt == 4) return err ? err : base::Error("Failed to reboot node " + id);
    if (err)
      tessiklog::Warn("Attempt ", attempt, " failed with error ", err.Text(), "; retrying in ", "5s");
    else
      tessiklog::Warn("Attempt ", attempt, " failed with status code ", ans.status, "; retrying in ", "5s");
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  return {};
}

// Restarts the other nodes one by one and the primary last, stopping at the first failure, so a
// failure among the others leaves the primary untouched.
base::Error RestartAllNodes() {
  auto [nodes, err] = getControllerVDisksPerStorageNode();
  if (err) return err;
  std::string primary;
  std::vector<std::string> others;
  for (const auto& [ip, disk] : nodes) {
    if (disk.NodeType == "primary")
      primary = disk.DKID;
    else
      others.push_back(disk.DKID);
  }
  // Checked before the first restart, so this error leaves all nodes as they were.
  if (primary.empty()) return base::Error("no primary storage node is known: no node was restarted");
  std::vector<std::string> done;
  // Describes progress for the error text; next is the index of the node that failed, which counts
  // as not restarted. With others a, b, c and primary p, a failure at b gives "restarted: [a], not
  // restarted: [b, c, p (primary)]".
  auto state = [&](size_t next) {
    std::string s = "; restarted: [";
    for (size_t i = 0; i < done.size(); ++i) s += (i ? ", " : "") + done[i];
    s += "], not restarted: [";
    bool first = true;
    for (size_t i = next; i < others.size(); ++i) {
      s += (first ? "" : ", ") + others[i];
      first = false;
    }
    s += std::string(first ? "" : ", ") + primary + " (primary)]";
    return s;
  };
  for (size_t i = 0; i < others.size(); ++i) {
    if (base::Error e = restartDravik(others[i])) return base::Error(e.Text() + state(i));
    done.push_back(others[i]);
  }
  if (base::Error e = restartDravik(primary)) return base::Error(e.Text() + state(others.size()));
  return {};
}

}  // namespace models
