/*
 * Asks a cluster's controller for its session list, picks the entries that carry this server's
 * public IP and the given port, and deletes them one by one at the controller. Nothing is stored
 * locally. The installed hook builds a fresh controller object for every call, on the context it
 * is given.
 */
#include "models/appliance/jorv2_sessions.hpp"

#include "app/hostaddr.hpp"
#include "models/clusters/cluster_delete.hpp"
#include "peer/controller_call.hpp"

namespace models {

namespace {
// The controller is reached by its port alone: a cluster row that names only that.
db::Cluster atPort(uint32_t port) {
  db::Cluster c;
  c.Port = port;
  return c;
}
}  // namespace

// An unreadable list comes back as an error, so that removeJorv2Session does not take it for an
// empty one and report success.
base::Result<std::vector<JORV2SessionInfo>> jorv2SessionCtrl::getAllJORV2SessionsFromQuenlor(uint32_t port) {
  auto [res, err] = peer::SendToController(ctx_, atPort(port),
                                     {.path = "api/jorv2",
                                      .failureLog = "Failed to get all JORV2 sessions from cluster using port:",
                                      .undecodable = "Failed to retrieve JORV2 session information from the API.",
                                      .plainRefusals = true});
  if (err) return {{}, err};
  std::vector<JORV2SessionInfo> list;
  std::string why;
  if (!peer::DecodeList(res.Body, list, &why)) {
    ctx_.Log().Error("Failed to unmarshal JORV2 sessions data, err: ", why);
    return {{}, base::Error(why)};
  }
  return {std::move(list), {}};
}

base::Error jorv2SessionCtrl::deleteJORV2Session(uint32_t port, uint32_t id) {
  auto [res, err] = peer::SendToController(ctx_, atPort(port),
                                     {.method = "DELETE", .path = "api/jorv2/" + std::to_string(id),
                                      .failureLog = "Failed to delete JORV2 session on cluster using port:",
                                      .undecodable = "Failed to delete JORV2 session.",
                                      .plainRefusals = true});
  return err;
}

base::Error jorv2SessionCtrl::removeJorv2Session(uint32_t port) {
  auto [list, lerr] = getAllJORV2SessionsFromQuenlor(port);
  if (lerr) {
    ctx_.Log().Error("Failed to get current JORV2 sessions from the cluster, err: ", lerr);
    return lerr;
  }
  // Looked up once, before the first deletion, so a failure here leaves the controller's list
  // untouched.
  auto [ip, ierr] = app::GetPublicIPAddress();
  if (ierr) {
    ctx_.Log().Error("Failed to get IP address for the JORV, err: ", ierr);
    return ierr;
  }
  for (const auto& s : list) {
    // Both must match: entries of other servers, and this server's entries under another port,
    // stay.
    if (s.IP != ip || s.Port != port) continue;
    if (auto derr = deleteJORV2Session(port, s.ID)) {
      ctx_.Log().Error("Failed to delete JORV2 session, err: ", derr);
      // Entries deleted before the failure stay deleted; a later call lists anew and meets only
      // the rest.
      return derr;
    }
  }
  return {};
}

void InstallJorv2SessionTeardown() {
  SetJorv2SessionRemover([](app::Context& ctx, uint32_t port) {
    return NewJorv2SessionCtrlCtrl(ctx).removeJorv2Session(port);
  });
}

}  // namespace models
