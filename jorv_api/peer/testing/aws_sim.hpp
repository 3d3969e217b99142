// The AWS simulator (tests/sim/aws) as a child process on a free loopback port, with its
// control API, for tests of the calls that reach AWS. Point the clients at it with
// AWS_ENDPOINT_URL=<url>; `key` and `secret` are the credentials it accepts.
//
//   peer::testing::AwsSim sim;
//   setenv("AWS_ENDPOINT_URL", sim.url.c_str(), 1);
//   sim.Control("POST", "images", {{"name", "DKImage"}, {"region", "eu-central-1"}});
//   auto actions = sim.Actions();  // the actions called since the last look
//
// State a test starts from, made outside the log (EC2 actions run by the simulator itself):
//
//   std::string subnet = sim.Subnet("eu-west-1", "10.0.0.0/24");
//   json eni = sim.Interface("eu-west-1", subnet, "10.0.0.5");      // its "networkInterfaceId", "macAddress"
//   std::string alloc = sim.ElasticIP("eu-west-1", "1.2.3.4", {{"ClusterID", "7"}});
//   sim.Associate("eu-west-1", alloc, eni["networkInterfaceId"]);
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "os/process.hpp"

namespace peer::testing {

namespace awssim_detail {

inline std::string repoRoot() {
#ifdef JORV_SOURCE_DIR
  // Set by the build for the unit tests: a compiler cache may make __FILE__ relative to the
  // build folder, which a fixture that changed its working folder cannot resolve.
  return JORV_SOURCE_DIR;
#endif
  std::filesystem::path p = std::filesystem::path(__FILE__).parent_path();
  while (!p.empty() && !std::filesystem::exists(p / "tests" / "sim" / "aws")) p = p.parent_path();
  return p.string();
}

}  // namespace awssim_detail

// The simulator in a child process, and its control API through curl.
class AwsSim {
 public:
  using json = nlohmann::json;

  AwsSim() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::string pp = "PYTHONPATH=" + awssim_detail::repoRoot() + "/tests/sim";
      putenv(pp.data());
      execl("/usr/bin/python3", "python3", "-m", "aws", "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512];
    while (fgets(line, sizeof line, f)) {
      std::string l(line);
      if (l.rfind("PORT ", 0) == 0) port = std::stoi(l.substr(5));
      if (l.rfind("KEY ", 0) == 0) {
        std::istringstream in(l.substr(4));
        in >> key >> secret;
        break;
      }
    }
    out_ = f;
    url = "http://127.0.0.1:" + std::to_string(port);
  }
  ~AwsSim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  json Control(const std::string& method, const std::string& path, const json& body = nullptr) {
    std::vector<std::string> argv = {"curl", "-s", "-X", method, url + "/_sim/" + path};
    if (!body.is_null()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body.dump()});
    auto res = os::RunCommand(argv, false, 30);
    try {
      return res.output.empty() ? json() : json::parse(res.output);
    } catch (...) {
      return json();
    }
  }
  // The actions logged since the last call, repeats of one action in a row kept once (the
  // waiters poll as often as the simulator's states ask).
  std::vector<std::string> Actions() {
    json log = Control("GET", "log");
    Control("DELETE", "log");
    std::vector<std::string> out;
    for (const auto& e : log) {
      std::string a = e.value("action", "");
      if (out.empty() || out.back() != a) out.push_back(a);
    }
    return out;
  }
  // One logged call: its action, the region and access key it was signed with, and its form
  // parameters ("Filter.1.Name", ...).
  struct Call {
    std::string action, region, accessKey;
    json params;
    // "<action> <name>=<value> ..." with the parameters in name order.
    std::string Text() const {
      std::string out = action;
      for (const auto& [k, v] : params.items()) out += " " + k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
      return out;
    }
  };
  // The calls logged since the last look, every one of them.
  std::vector<Call> Calls() {
    json log = Control("GET", "log");
    Control("DELETE", "log");
    std::vector<Call> out;
    for (const auto& e : log) {
      out.push_back({e.value("action", ""), e["region"].is_string() ? e["region"].get<std::string>() : "",
                     e["access_key"].is_string() ? e["access_key"].get<std::string>() : "",
                     e.value("params", json::object())});
    }
    return out;
  }

  // An EC2 action run by the simulator itself in the region, outside the log and the faults,
  // with its parameters in the wire form; its result ({"error", "message"} when refused).
  json Ec2(const std::string& action, const std::string& region, const json& params = json::object()) {
    return Control("POST", "ec2", {{"action", action}, {"region", region}, {"params", params}});
  }
  using Tags = std::vector<std::pair<std::string, std::string>>;
  // A VPC and one subnet of the same range; the subnet's ID.
  std::string Subnet(const std::string& region, const std::string& cidr) {
    const json vpc = Ec2("CreateVpc", region, {{"CidrBlock", cidr}});
    const json sub = Ec2("CreateSubnet", region, {{"VpcId", vpc["vpc"].value("vpcId", "")}, {"CidrBlock", cidr}});
    return sub["subnet"].value("subnetId", "");
  }
  // A network interface at that private address; its description as EC2 gives it.
  json Interface(const std::string& region, const std::string& subnetID, const std::string& privateIP) {
    return Ec2("CreateNetworkInterface", region, {{"SubnetId", subnetID}, {"PrivateIpAddress", privateIP}})
        .value("networkInterface", json::object());
  }
  // An elastic IP at that address with the tags; its allocation ID.
  std::string ElasticIP(const std::string& region, const std::string& ip, const Tags& tags = {}) {
    Control("POST", "addresses", {{"elastic", {ip}}});
    json params = json::object();
    if (!tags.empty()) params["TagSpecification.1.ResourceType"] = "elastic-ip";
    for (size_t i = 0; i < tags.size(); ++i) {
      const std::string n = "TagSpecification.1.Tag." + std::to_string(i + 1);
      params[n + ".Key"] = tags[i].first;
      params[n + ".Value"] = tags[i].second;
    }
    return Ec2("AllocateAddress", region, params).value("allocationId", "");
  }
  void Associate(const std::string& region, const std::string& allocationID, const std::string& interfaceID) {
    Ec2("AssociateAddress", region, {{"AllocationId", allocationID}, {"NetworkInterfaceId", interfaceID}});
  }
  // Where the elastic IP is associated: the network interface's ID, "" when free or unknown.
  std::string AssociatedInterface(const std::string& ip) {
    const json state = Control("GET", "state");
    for (const auto& a : state["ec2"]["address"]) {
      if (a.value("public_ip", "") == ip) return a["eni"].is_string() ? a["eni"].get<std::string>() : "";
    }
    return "";
  }

  int port = 0;
  std::string key, secret, url;

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace peer::testing
