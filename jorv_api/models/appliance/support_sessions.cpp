/*
 * Forwards support session requests to a cluster's controller and copies the outcome into that
 * cluster's row in the database. Create, update and the sync fill the row from the controller's
 * answer; delete and the opt-out routes need an existing row and change one field of it once the
 * controller has accepted. Plain reads are served from the row without a call. In each changing
 * path the controller comes first and the row second, so a refused call leaves the row as it was.
 */
#include "models/appliance/support_sessions.hpp"

#include "app/callos.hpp"
#include "peer/controller_call.hpp"

namespace models {

namespace {

// The values are given by position and must follow the field order of SupportSession. The ID
// served is that of the local row, not the controller's.
SupportSession serialize(const db::SupportSession& r) {
  return SupportSession{r.ID, r.Port, app::FormatTime(r.CreatedAt), r.State, r.IsOptOut};
}

// Leaves the row's own ID alone and does not copy the one in the answer, so an existing row keeps
// its identity.
void fill(db::SupportSession& row, const db::Cluster& cluster, const SupportSession& s) {
  row.ClusterID = cluster.ID;
  row.Port = s.Port;
  std::optional<std::chrono::system_clock::time_point> at;
  if (app::ParseTime(s.CreatedAt, &at) && at) {
    row.CreatedAt = std::chrono::time_point_cast<sql::Time::duration>(*at);
  } else {
    // A time that is missing or cannot be parsed clears the column instead of leaving the previous
    // session's time beside the new state.
    row.CreatedAt.reset();
  }
  row.State = s.State;
  row.IsOptOut = s.IsOptOut;
}

// The cluster's row, or a new one for it.
db::SupportSession rowOf(app::Context& ctx, uint32_t clusterID) {
  auto [row, err] = db::GetSupportSessionByClusterID(ctx.DB(), clusterID);
  // The empty row has no cluster yet; fill must set it before save.
  if (err) return db::SupportSession{};
  return row;
}

// A failed save is logged and not returned: by then the controller has already carried out the
// request, and its caller still answers with the new values.
void save(app::Context& ctx, db::SupportSession& row) {
  if (auto err = row.Update(ctx.DB())) ctx.Log().Error(err);
}

struct RouteCodes {
  int64_t notFound, notConnected, noRow;
};

}  // namespace

base::Result<SupportSession> supportSessionCtrl::GetClusterSupportSession(uint32_t clusterID) {
  auto [row, err] = db::GetSupportSessionByClusterID(ctx_.DB(), clusterID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::NewError(10123107, "Support Session not found.").WithStatus(404)};
  }
  return {serialize(row), {}};
}

// Create and update share this path and differ in the HTTP method, the error codes and the texts.
// The handler at the end turns the controller's response into the saved and served session.
base::Result<SupportSession> supportSessionCtrl::relay(uint32_t clusterID, bool create) {
  const peer::ClusterChecks checks = create ? peer::ClusterChecks{.notFoundCode = 10123108, .notConnectedCode = 10123109}
                                      : peer::ClusterChecks{.notFoundCode = 10123110, .notConnectedCode = 10123111};
  return peer::CallController<SupportSession>(
      ctx_, clusterID, checks,
      {.method = create ? "POST" : "PUT",
       .path = "api/support_session",
       .failureLog = create ? "Failed to create support session on cluster using port:"
                            : "Failed to update support session on cluster using port:",
       .undecodable = create ? "Failed to create support session on the Quenlor API"
                             : "Failed to update support session on the Quenlor API",
       .passFieldErrors = false},
      [&](const db::Cluster& cl, const peer::Response& res) -> base::Result<SupportSession> {
        // Decoded before the row is looked up, so an unreadable answer changes nothing.
        auto [s, derr] = peer::DecodeAnswer<SupportSession>(res);
        if (derr) {
          ctx_.Log().Error("Failed to parse cluster response: ", derr.Text());
          return {{}, derr};
        }
        db::SupportSession row = rowOf(ctx_, cl.ID);
        fill(row, cl, s);
        save(ctx_, row);
        // Built from the row and not from the answer, so the client sees the local ID.
        return {serialize(row), {}};
      });
}

base::Result<SupportSession> supportSessionCtrl::CreateClusterSupportSession(uint32_t clusterID) {
  return relay(clusterID, true);
}

base::Result<SupportSession> supportSessionCtrl::UpdateClusterSupportSession(uint32_t clusterID) {
  return relay(clusterID, false);
}

base::Result<base::Empty> supportSessionCtrl::DeleteClusterSupportSession(uint32_t clusterID) {
  auto [cluster, err] = peer::LoadCluster(ctx_, clusterID, {.notFoundCode = 10123112, .notConnectedCode = 10123113});
  if (err) return {{}, err};
  // Held until the method returns, across the controller call. The sync takes the same lock, so it
  // cannot rewrite the row between the read here and the save below.
  peer::ClusterLock lock(cluster.ID);
  auto [row, rerr] = db::GetSupportSessionByClusterID(ctx_.DB(), cluster.ID);
  if (rerr) {
    ctx_.Log().Error("Support session not found.");
    return {{}, errors::NewError(10123118, "Support Session not found.").WithStatus(404)};
  }
  auto [res, serr] = peer::SendToController(ctx_, cluster,
                                      {.method = "DELETE", .path = "api/support_session",
                                       .failureLog = "Failed to delete support session on cluster using port:",
                                       .undecodable = "Failed to delete support session on the Quenlor API",
                                       .passFieldErrors = false});
  if (serr) return {{}, serr};
  // The row is kept and only marked: its port, creation time and opt-out flag remain readable
  // after the deletion.
  row.State = "inactive";
  save(ctx_, row);
  return {base::Empty{}, {}};
}

// Setting and clearing the opt-out are one routine; the two directions differ in method, codes and
// texts.
base::Result<SupportSession> supportSessionCtrl::optOut(uint32_t clusterID, bool set) {
  const RouteCodes codes = set ? RouteCodes{10123114, 10123115, 10123119} : RouteCodes{10123116, 10123117, 10123120};
  auto [cluster, err] = peer::LoadCluster(ctx_, clusterID, {.notFoundCode = codes.notFound, .notConnectedCode = codes.notConnected});
  if (err) return {{}, err};
  peer::ClusterLock lock(cluster.ID);
  auto [row, rerr] = db::GetSupportSessionByClusterID(ctx_.DB(), cluster.ID);
  // Checked before the controller is called: without a row there is nowhere to record the flag.
  if (rerr) {
    ctx_.Log().Error("Support session not found.");
    return {{}, errors::NewError(codes.noRow, "Support Session not found.").WithStatus(404)};
  }
  auto [res, serr] = peer::SendToController(
      ctx_, cluster,
      {.method = set ? "POST" : "DELETE", .path = "api/support_session/opt_out",
       .failureLog = set ? "Failed to create support session opt out on cluster using port:"
                         : "Failed to delete support session opt out on cluster using port:",
       .undecodable = set ? "Failed to create support session opt out on the Quenlor API"
                          : "Failed to delete support session opt out on the Quenlor API",
       .passFieldErrors = false});
  if (serr) return {{}, serr};
  // Taken from the request, not from the response body, which is not looked at here.
  row.IsOptOut = set;
  save(ctx_, row);
  return {serialize(row), {}};
}

base::Result<SupportSession> supportSessionCtrl::CreateClusterSupportSessionOptOut(uint32_t clusterID) {
  return optOut(clusterID, true);
}

base::Result<SupportSession> supportSessionCtrl::DeleteClusterSupportSessionOptOut(uint32_t clusterID) {
  return optOut(clusterID, false);
}

std::optional<db::SupportSession> supportSessionCtrl::UpdateSupportSessionForCluster(const db::Cluster& cluster) {
  // Refused before the lock and the calls; the row is left unchanged.
  if (cluster.State() == db::ClusterStatus::Disabled) {
    ctx_.Log().Error("cannot retrieve support session, cluster is disabled");
    return std::nullopt;
  }
  peer::ClusterLock lock(cluster.ID);
  // Both answers must be read whole before the row is touched: a body that is not the session
  // would otherwise overwrite the mirror with empty values.
  auto fetch = [&](const std::string& path, std::string_view failureLog) -> base::Result<SupportSession> {
    auto [res, err] = peer::SendToController(ctx_, cluster,
                                       {.path = path, .failureLog = failureLog,
                                        .undecodable = "Failed to retrieve the data from API",
                                        .plainRefusals = true});
    if (err) return {{}, err};
    return peer::DecodeAnswer<SupportSession>(res);
  };
  // A failure of either fetch ends the sync with nothing written, so session and opt-out come from
  // the same round.
  auto [session, serr] = fetch("api/support_session", "Failed to retrieve cluster's support session from port:");
  if (serr) {
    ctx_.Log().Error(serr);
    ctx_.Log().Error("failed to retrieve support session from API");
    return std::nullopt;
  }
  auto [opt, oerr] = fetch("api/support_session/opt_out", "Failed to retrieve cluster's support session opt out from port:");
  if (oerr) {
    ctx_.Log().Error(oerr);
    ctx_.Log().Error("failed to retrieve support session opt out from API");
    return std::nullopt;
  }
  // The opt-out route has the last word: whatever the session answer said about the flag is
  // replaced.
  session.IsOptOut = opt.IsOptOut;
  db::SupportSession row = rowOf(ctx_, cluster.ID);
  fill(row, cluster, session);
  save(ctx_, row);
  return row;
}

void UpdateSupportSessionForCluster(app::Context& ctx, const db::Cluster& cluster) {
  (void)NewSupportSessionCtrl(ctx).UpdateSupportSessionForCluster(cluster);
}

}  // namespace models
