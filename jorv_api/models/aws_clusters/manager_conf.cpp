// The manager VM's description of the cluster and the daemon's network interface in its
// configuration file.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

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

  // The daemon's own line forms (its comment, quoted and plain patterns).
  static const std::regex comment("^(#|;)|^[[:blank:]]*$", std::regex::extended | std::regex::nosubs);
  static const std::regex quoted(
      "^[[:blank:]]*([[:alnum:]_.]+)[[:blank:]]*=[[:blank:]]*\"([[:print:]]*)\"[[:blank:]]*$", std::regex::extended);
  static const std::regex plain("^[[:blank:]]*([[:alnum:]_.]+)[[:blank:]]*=[[:blank:]]*([[:graph:]]+)[[:blank:]]*$",
                                std::regex::extended);
  std::ifstream in(dir + "/corald.conf");
  std::optional<size_t> keyLength;
  bool bindInterface = false;
  std::string line;
  for (size_t n = 1; std::getline(in, line); ++n) {
    if (std::regex_search(line, comment)) continue;
    std::smatch m;
    if (!std::regex_match(line, m, quoted) && !std::regex_match(line, m, plain)) {
      // The line itself is not shown: it may hold the key.
      return refuse("corald.conf: line " + std::to_string(n) + " is neither a comment nor a key = value line");
    }
    if (m[1] == "hmac_key") keyLength = m.length(2);
    if (m[1] == "bind_interface") bindInterface = true;
  }
  if (in.bad()) return refuse("corald.conf cannot be read");
  if (!bindInterface) return refuse("corald.conf has no bind_interface line");
  if (!keyLength || *keyLength == 0) {
    return refuse("hmac_key of corald.conf is not set: set it to the frame key of the nodes' images");
  }
  if (*keyLength > kMaxFrameKeyLength) {
    return refuse("hmac_key of corald.conf is longer than " + std::to_string(kMaxFrameKeyLength) + " characters");
  }
  return {};
}

base::Error updateBindInterface(app::Context& ctx, const std::string& name, const std::string& path) {
  ctx.Log().Info("Updating bind_interface in " + path + " to " + name);
  std::ifstream in(path);
  if (!in) {
    base::Error err("cannot read " + path);
    ctx.Log().Error(err);
    return err;
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) {
      base::Error err("a line of " + path + " is too long");
      ctx.Log().Error(err);
      return err;
    }
    // The daemon reads "key = value" with or without blanks: both forms are this key.
    std::string t = trimmed(line);
    if (t.rfind("bind_interface", 0) == 0 && trimmed(t.substr(14)).rfind('=', 0) == 0) {
      line = "bind_interface=" + name;
    }
    lines.push_back(line);
  }
  if (in.bad()) {
    base::Error err("cannot read " + path);
    ctx.Log().Error(err);
    return err;
  }
  in.close();
  std::ofstream out(path, std::ios::trunc);
  for (const auto& l : lines) out << l << "\n";
  out.flush();
  if (!out) {
    base::Error err("cannot write " + path);
    ctx.Log().Error(err);
    return err;
  }
  return {};
}

}  // namespace models
