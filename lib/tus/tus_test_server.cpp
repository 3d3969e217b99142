// A small upload server for the functional tests: one upload mount on lib/web with test hooks.
//
//   tus_test_server --dir <store> --max-size <bytes> [--base /files/] [--events <file>]
//                   [--trusted-proxies <addr,addr>] [--expiry-seconds <n>]
//
// Prints "PORT <n>" once it listens on 127.0.0.1. The hooks append one JSON line per call to the
// events file: {"hook", "upload" (the upload's information), "method", "uri", "headers"}.
// Metadata "refuse" (an HTTP status, or any other text for none) makes the pre-create hook refuse,
// "refuse_finish" the same for the pre-finish hook.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tus/tus.hpp"
#include "tus/tus_web.hpp"
#include "web/web.hpp"

namespace {

std::mutex eventsMu;
std::string eventsPath;

void record(const char* hook, const tus::HookEvent& e) {
  if (eventsPath.empty()) return;
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [k, v] : e.HTTPRequest.Header) headers.push_back({k, v});
  nlohmann::json line = {{"hook", hook},
                         {"upload", nlohmann::json::parse(e.Upload.ToJson())},
                         {"method", e.HTTPRequest.Method},
                         {"uri", e.HTTPRequest.URI},
                         {"headers", headers}};
  std::lock_guard<std::mutex> g(eventsMu);
  std::ofstream(eventsPath, std::ios::app) << line.dump() << "\n";
}

std::optional<tus::HookError> refusal(const tus::HookEvent& e, const char* key, const char* text) {
  auto it = e.Upload.MetaData.find(key);
  if (it == e.Upload.MetaData.end()) return std::nullopt;
  return tus::HookError{std::atoi(it->second.c_str()), text};
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, base = "/files/";
  long long maxSize = 0, expiry = 0;
  std::vector<std::string> proxies;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--dir") dir = v;
    else if (a == "--max-size") maxSize = std::atoll(v.c_str());
    else if (a == "--base") base = v;
    else if (a == "--events") eventsPath = v;
    else if (a == "--expiry-seconds") expiry = std::atoll(v.c_str());
    else if (a == "--trusted-proxies") {
      for (size_t p = 0; p <= v.size();) {
        size_t c = v.find(',', p);
        if (c == std::string::npos) c = v.size();
        if (c > p) proxies.push_back(v.substr(p, c - p));
        p = c + 1;
      }
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: tus_test_server --dir <store> --max-size <bytes> [--base /files/] [--events <file>]\n");
    return 2;
  }

  tus::Config cfg;
  cfg.BasePath = base;
  cfg.MaxSize = maxSize;
  cfg.Store = std::make_shared<tus::FileStore>(dir);
  cfg.TrustedProxies = proxies;
  cfg.ExpirySeconds = expiry;
  cfg.PreUploadCreateCallback = [](const tus::HookEvent& e) {
    record("pre-create", e);
    return refusal(e, "refuse", "refused by the test hook");
  };
  cfg.PreFinishResponseCallback = [](const tus::HookEvent& e) {
    record("pre-finish", e);
    return refusal(e, "refuse_finish", "finish refused by the test hook");
  };
  auto handler = std::make_shared<const tus::Handler>(cfg);

  web::Router root;
  root.Mount(base, tus::WebHandler(handler), tus::MountOptions(handler->config()));
  web::ServerOptions opts;
  opts.address = "127.0.0.1";
  web::Server server(root, opts);
  if (std::string err = server.Listen(); !err.empty()) {
    std::fprintf(stderr, "listen: %s\n", err.c_str());
    return 1;
  }
  std::printf("PORT %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  std::string err = server.Serve();
  if (!err.empty()) std::fprintf(stderr, "serve: %s\n", err.c_str());
  return err.empty() ? 0 : 1;
}
