// The manager VM's description of the cluster and the daemon's network interface in its
// configuration file.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "corald/config_read.h"
#include "rawctl/config_read.h"

#include "json/jsonfields.hpp"
#include "models/aws_clusters/aws_build.hpp"

namespace models {

namespace {

std::string tagValue(const aws::Tags& tags, const std::string& key) {
  std::string v;
  for (const auto& [k, val] : tags)
    if (k == key) v = val;  // the last such tag
  return v;
}

// The two bytes of a MAC at positions 4 and 5 (from 0), in decimal; nothing when the MAC is
// not six hex bytes.
bool macBytes(const std::string& mac, int out[6]) {
  std::string hex;
  for (char c : mac)
    if (c != ':') hex += c;
  if (hex.size() != 12 || !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return false;
  for (int i = 0; i < 6; ++i) out[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  return true;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

clusterConf generateClusterConf(const aws::Instance& manager, const std::vector<aws::Instance>& nodes) {
  clusterConf c;
  for (const auto& inst : nodes) {
    dkNodeConf n;
    n.DKNodeType = tagValue(inst.tags, "DKNodeType");
    std::vector<std::pair<long long, std::string>> mgt;
    for (const auto& ni : inst.network_interfaces) {
      if (ni.description == "DK Mgt") mgt.emplace_back(ni.device_index, ni.mac_address);
      if (ni.device_index == 0) {
        n.DKNodeIP = ni.private_ip_address;
        std::string hex;
        for (char ch : ni.mac_address)
          if (ch != ':') hex += ch;
        n.DKNodeMac = hex;
        n.DKID = hex.size() > 4 ? hex.substr(4) : "";
        int b[6];
        if (macBytes(ni.mac_address, b)) n.StorageNodeIP = "7." + std::to_string(b[4]) + "." + std::to_string(b[5]) + ".1";
      }
      if (n.DKNodeType == "primary" && ni.device_index == 1) {
        c.ControllerPrivateIP = ni.private_ip_address;
        c.ControllerPublicIP = ni.public_ip;
      }
    }
    std::stable_sort(mgt.begin(), mgt.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [_, mac] : mgt) n.DKMacs.push_back(mac);
    n.ProviderAvailabilityZone = inst.availability_zone;
    c.Nodes.push_back(std::move(n));
  }
  if (!manager.network_interfaces.empty()) c.ManagerMac = manager.network_interfaces.front().mac_address;
  return c;
}

std::string ManagerConfText(const clusterConf& conf) { return json::Dump(conf) + "\n"; }

std::string ManagerUtilsFolder(const confs::Configuration& conf) { return conf.ScriptsPath + "/data/manager_utils"; }

std::vector<std::string> ManagerUtilsFiles(const confs::Configuration& conf) {
  std::vector<std::string> out = {"rawctl", "corald", "corald.conf", "add_dk.py", "format_sn.sh", "sn_set_primary.sh"};
  if (conf.AWSDebug) out.push_back("get_logs.sh");
  return out;
}

namespace {

// The reading of updateBindInterface: the file's lines, each at most 64 KiB.
base::Error readLines(const std::string& path, std::vector<std::string>* lines) {
  std::ifstream in(path);
  if (!in) return base::Error("cannot read " + path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) return base::Error("a line of " + path + " is too long");
    lines->push_back(line);
  }
  if (in.bad()) return base::Error("cannot read " + path);
  return {};
}

// Every line that is bind_interface = <value> becomes bind_interface=<name>; returns how many.
size_t setBindInterface(std::vector<std::string>& lines, const std::string& name) {
  size_t n = 0;
  for (auto& line : lines) {
    // The daemon reads "key = value" with or without blanks: both forms are this key.
    std::string t = trimmed(line);
    if (t.rfind("bind_interface", 0) == 0 && trimmed(t.substr(14)).rfind('=', 0) == 0) {
      line = "bind_interface=" + name;
      ++n;
    }
  }
  return n;
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// The line forms of the daemon's file, compiled once for every build.
const config_patterns* confPatterns() {
  static config_patterns p;
  static const bool ok = [] {
    char err[512];
    return config_patterns_compile(&p, err, sizeof(err)) == 0;
  }();
  return ok ? &p : nullptr;
}

// Runs one of the readers on a text, as it would read a file holding it.
template <typename Settings, typename Read>
int readText(const std::string& text, Read read, Settings* s, config_fault* f) {
  if (text.empty()) return 0;  // an empty file has no line a reader could refuse
  FILE* fp = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (fp == nullptr) {
    config_fault_set(f, CONFIG_FAULT_READ, 0, "", "cannot be read");
    return -1;
  }
  int rc = read(fp, confPatterns(), s, f);
  ::fclose(fp);
  return rc;
}

}  // namespace

base::Error CheckManagerUtils(const confs::Configuration& conf, std::string* brief) {
  namespace fs = std::filesystem;
  const std::string dir = ManagerUtilsFolder(conf);
  auto refuse = [&](const std::string& why) {
    if (brief) *brief = why;
    return base::Error(why + " (" + dir + ")");
  };
  std::string missing;
  for (const auto& name : ManagerUtilsFiles(conf)) {
    const std::string path = dir + "/" + name;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), R_OK) != 0) {
      missing += (missing.empty() ? "" : ", ") + name;
    }
  }
  if (!missing.empty()) return refuse("missing manager VM files: " + missing);
  if (confPatterns() == nullptr) return refuse("corald.conf cannot be checked: its line patterns do not compile");

  // The file as a build sends it: with the interface line rewritten and every line ended.
  std::vector<std::string> lines;
  if (base::Error rerr = readLines(dir + "/corald.conf", &lines)) return refuse(rerr.Text());
  if (setBindInterface(lines, "eth0") == 0) return refuse("corald.conf has no bind_interface line");
  auto at = [](unsigned line) { return "corald.conf" + (line ? " line " + std::to_string(line) : std::string()) + ": "; };
  // The daemon is started with it. Its refusals name the line and the key, never a value.
  corald_settings daemon;
  corald_settings_defaults(&daemon);
  config_fault fault;
  auto readDaemon = [](FILE* fp, const config_patterns* p, corald_settings* s, config_fault* f) {
    return corald_config_read(fp, p, s, nullptr, f);
  };
  int rc = readText(joinedLines(lines), readDaemon, &daemon, &fault);
  if (rc != 0 && fault.kind == CONFIG_FAULT_NO_KEY) {
    return refuse("hmac_key of corald.conf is not set: set it to the frame key of the nodes' images");
  }
  if (rc != 0) return refuse(at(fault.line) + fault.brief + " (corald would not start with it)");
  if (daemon.api_port != kManagerDaemonPort) {
    return refuse("corald.conf: api_port must be " + std::to_string(kManagerDaemonPort) +
                  ", the port at which the bring-up asks the daemon");
  }
  // rawctl reads the system copy: the file without the lines that mention use_eoip.
  std::vector<std::string> kept;
  std::vector<unsigned> origin;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("use_eoip") != std::string::npos) continue;
    kept.push_back(lines[i]);
    origin.push_back(static_cast<unsigned>(i + 1));
  }
  rawctl_settings tool;
  rawctl_settings_defaults(&tool);
  rc = readText(joinedLines(kept), rawctl_config_read, &tool, &fault);
  // Its frames must carry the daemon's key: an hmac_key line that mentions use_eoip is not there.
  const bool sameKey = tool.hmac_key_set && std::strcmp(tool.hmac_key, daemon.hmac_key) == 0;
  explicit_bzero(daemon.hmac_key, sizeof(daemon.hmac_key));
  explicit_bzero(tool.hmac_key, sizeof(tool.hmac_key));
  const std::string copy = "the copy rawctl reads on the manager VM, which holds every line but those of use_eoip";
  if (rc != 0) {
    const unsigned line = fault.line > 0 && fault.line <= origin.size() ? origin[fault.line - 1] : 0;
    return refuse(at(line) + fault.brief + " (rawctl would refuse " + copy + ")");
  }
  if (!sameKey) return refuse("corald.conf: " + copy + ", does not keep corald's hmac_key");
  return {};
}

base::Error updateBindInterface(app::Context& ctx, const std::string& name, const std::string& path) {
  ctx.Log().Info("Updating bind_interface in " + path + " to " + name);
  std::vector<std::string> lines;
  if (base::Error err = readLines(path, &lines)) {
    ctx.Log().Error(err);
    return err;
  }
  setBindInterface(lines, name);
  std::ofstream out(path, std::ios::trunc);
  out << joinedLines(lines);
  out.flush();
  if (!out) {
    base::Error err("cannot write " + path);
    ctx.Log().Error(err);
    return err;
  }
  return {};
}

}  // namespace models
