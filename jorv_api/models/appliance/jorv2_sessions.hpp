// The server's own entries in a cluster controller's list of management-server sessions (its
// public IP address with the cluster's tunnel port), removed when the cluster is deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"

namespace models {

struct JORV2SessionInfo {
  uint32_t ID = 0;
  std::string IP;
  uint32_t Port = 0;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "ID"});
    v("IP", IP, {.json = "IP"});
    v("Port", Port, {.json = "Port"});
  }
};

class jorv2SessionCtrl {
 public:
  explicit jorv2SessionCtrl(app::Context& ctx) : ctx_(ctx) {}
  std::string GetRequestID() const { return ctx_.GetRequestID(); }
  std::string GetLoggedInUser() const { return ctx_.GetLoggedInUser(); }

  // Deletes every entry with the server's public IP and this port, in the controller's order;
  // the first failure ends the removal.
  base::Error removeJorv2Session(uint32_t port);
  base::Result<std::vector<JORV2SessionInfo>> getAllJORV2SessionsFromQuenlor(uint32_t port);
  base::Error deleteJORV2Session(uint32_t port, uint32_t id);

 private:
  app::Context& ctx_;
};

inline jorv2SessionCtrl NewJorv2SessionCtrlCtrl(app::Context& ctx) { return jorv2SessionCtrl(ctx); }

// Makes the cluster deletion remove the server's sessions at the controller (installs
// removeJorv2Session as its session remover). Once, at start (the wiring).
void InstallJorv2SessionTeardown();

}  // namespace models
