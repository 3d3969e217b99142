// The AWS simulator (tests/sim/aws) as a child process on a free loopback port, with its
// control API, for tests of the calls that reach AWS. Point the clients at it with
// AWS_ENDPOINT_URL=<url>; `key` and `secret` are the credentials it accepts.
//
//   peer::testing::AwsSim sim;
//   setenv("AWS_ENDPOINT_URL", sim.url.c_str(), 1);
//   sim.Control("POST", "images", {{"name", "DKImage"}, {"region", "eu-central-1"}});
//   auto actions = sim.Actions();  // the actions called since the last look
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
  int port = 0;
  std::string key, secret, url;

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace peer::testing
