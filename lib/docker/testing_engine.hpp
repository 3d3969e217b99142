// A podman engine for unit tests, started through tests/pylib/podman.py (one per test binary):
// its Docker API socket and the stand-in playbook image it built. Tests skip with a message
// when podman is not installed.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace docker::testing {

struct Engine {
  std::string dir;
  std::string host;      // "unix://.../api.sock"
  std::string image;     // "localhost/jorv-standin:test"
  std::string image_id;  // "sha256:..."
  std::string error;     // why it could not start; empty when it runs

  static bool Installed() {
    return std::system("command -v podman >/dev/null 2>&1 && command -v runc >/dev/null 2>&1") == 0;
  }

  // The engine of this process, started on first use and stopped at exit.
  static Engine& Shared() {
    static Engine* e = [] {
      auto* e = new Engine;
      char tmpl[] = "/tmp/jorv-podman-XXXXXX";
      if (!mkdtemp(tmpl)) {
        e->error = "mkdtemp failed";
        return e;
      }
      e->dir = tmpl;
      std::string out;
      std::atexit([] { Shared().Stop(); });
      if (!e->Run("start", &out)) {
        e->error = "podman.py start failed: " + out;
        return e;
      }
      auto j = nlohmann::json::parse(out.substr(out.rfind('{')), nullptr, false);
      if (!j.is_object()) {
        e->error = "podman.py start printed " + out;
        return e;
      }
      e->host = j["host"];
      e->image = j["image"];
      e->image_id = j["image_id"];
      return e;
    }();
    return *e;
  }

  void Stop() {
    if (dir.empty()) return;
    std::string out;
    Run("stop", &out);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    dir.clear();
  }

  // podman on the engine's storage, its output (standard error joined) in *out.
  bool Podman(const std::string& args, std::string* out) const {
    std::string cmd = "CONTAINERS_CONF=" + dir + "/containers.conf CONTAINERS_STORAGE_CONF=" + dir +
                      "/storage.conf podman " + args + " 2>&1";
    return Capture(cmd, out);
  }

 private:
  bool Run(const std::string& verb, std::string* out) const {
    // This header is lib/docker/testing_engine.hpp of the source tree.
    auto root = std::filesystem::path(__FILE__).lexically_normal().parent_path().parent_path().parent_path();
    std::string cmd = "/usr/bin/python3 " + (root / "tests/pylib/podman.py").string() + " " + verb + " " + dir + " 2>&1";
    return Capture(cmd, out);
  }
  static bool Capture(const std::string& cmd, std::string* out) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out->append(buf.data(), n);
    int st = pclose(p);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
};

}  // namespace docker::testing

// Skips the test without podman; fails it when podman is there but would not start.
#define JORV_REQUIRE_PODMAN(eng)                                                               \
  if (!::docker::testing::Engine::Installed())                                                 \
    GTEST_SKIP() << "podman is not installed: ./dev deps installs podman, runc and busybox-static"; \
  auto& eng = ::docker::testing::Engine::Shared();                                             \
  ASSERT_TRUE(eng.error.empty()) << eng.error
