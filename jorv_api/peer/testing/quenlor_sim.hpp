// A simulated cluster controller (tests/sim/quenlor) as a child process on a free loopback port,
// with its control API, for tests of the model operations that call a controller.
//
//   peer::testing::QuenlorSim sim;
//   sim.SetState({{"pcidevs", json::array({...})}});
//   sim.Fault({{"kind", "error"}, {"path", "api/pcidevs"}, {"status", 500}});
//   auto calls = sim.Calls("api/pcidevs");
//
// Login: the connector reads ControllerUsername/Password of the configuration handed in (the unit
// tests' main hands in confs::Conf); UseSimCredentials sets them to the simulator's.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "confs/confs.hpp"

namespace peer::testing {

inline constexpr const char* kSimUser = "admin";
inline constexpr const char* kSimPass = "sim-password";

inline void UseSimCredentials() {
  confs::Conf.ControllerUsername = kSimUser;
  confs::Conf.ControllerPassword = kSimPass;
  confs::Conf.QuenlorCallsTimeoutSecs = 10;
}

class QuenlorSim {
 public:
  using json = nlohmann::json;

  QuenlorSim() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::string pp = "PYTHONPATH=" + RepoRoot() + "/tests/sim";
      putenv(pp.data());
      execl("/usr/bin/python3", "python3", "-m", "quenlor", "--port", "0", "--username", kSimUser, "--password",
            kSimPass, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    out_ = out[0];
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("simulator did not start: " + line);
    port = std::stoul(line.substr(5));
  }
  ~QuenlorSim() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  QuenlorSim(const QuenlorSim&) = delete;
  QuenlorSim& operator=(const QuenlorSim&) = delete;

  json Ctl(const std::string& method, const std::string& what, const json& body = nullptr) {
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/_sim/" + what, resp, data;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.is_null()) {
      data = body.dump();
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error("control call failed");
    return resp.empty() ? json() : json::parse(resp);
  }
  // Recorded calls, optionally of one method and path.
  json Calls(const std::string& path = "", const std::string& method = "") {
    std::string q;
    if (!path.empty()) q += "path=" + path;
    if (!method.empty()) q += std::string(q.empty() ? "" : "&") + "method=" + method;
    return Ctl("GET", "calls" + (q.empty() ? "" : "?" + q));
  }
  void ForgetCalls() { Ctl("DELETE", "calls"); }
  void Fault(const json& f) { Ctl("POST", "faults", f); }
  void ClearFaults() { Ctl("DELETE", "faults"); }
  json State() { return Ctl("GET", "state"); }
  void SetState(const json& keys) { Ctl("PUT", "state", keys); }
  void Reset() { Ctl("POST", "reset"); }

  uint64_t port = 0;

 private:
  static std::string RepoRoot() {
#ifdef JORV_SOURCE_DIR
    // Set by the build for programs that run from another folder: a compiler cache may make
    // __FILE__ relative to the build folder.
    return JORV_SOURCE_DIR;
#else
    // this file: <root>/jorv_api/peer/testing/quenlor_sim.hpp
    namespace fs = std::filesystem;
    return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path().string();
#endif
  }
  static size_t Collect(char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  }
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace peer::testing
