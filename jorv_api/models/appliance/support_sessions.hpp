// A cluster's support session and support opt-out: relayed to its controller and mirrored, one
// row per cluster, by every asset sync.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/appliance/support_session.hpp"
#include "db/clusters/cluster.hpp"

namespace models {

// The served form, also the form in which the controller answers.
struct SupportSession {
  uint32_t ID = 0;
  int64_t Port = 0;
  std::string CreatedAt;  // RFC 3339
  std::string State;
  bool IsOptOut = false;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Port", Port, {.json = "port"});
    v("CreatedAt", CreatedAt, {.json = "created_at"});
    v("State", State, {.json = "state"});
    v("IsOptOut", IsOptOut, {.json = "is_opt_out"});
  }
};

class supportSessionCtrl {
 public:
  explicit supportSessionCtrl(app::Context& ctx) : ctx_(ctx) {}
  std::string GetRequestID() const { return ctx_.GetRequestID(); }
  std::string GetLoggedInUser() const { return ctx_.GetLoggedInUser(); }

  base::Result<SupportSession> GetClusterSupportSession(uint32_t clusterID);
  base::Result<SupportSession> CreateClusterSupportSession(uint32_t clusterID);
  base::Result<SupportSession> UpdateClusterSupportSession(uint32_t clusterID);
  base::Result<base::Empty> DeleteClusterSupportSession(uint32_t clusterID);
  base::Result<SupportSession> CreateClusterSupportSessionOptOut(uint32_t clusterID);
  base::Result<SupportSession> DeleteClusterSupportSessionOptOut(uint32_t clusterID);

  // The sync of one cluster: the saved mirror row, or nothing when the controller's answers
  // could not be read (the row then stays as it was).
  std::optional<db::SupportSession> UpdateSupportSessionForCluster(const db::Cluster& cluster);

 private:
  base::Result<SupportSession> relay(uint32_t clusterID, bool create);
  base::Result<SupportSession> optOut(uint32_t clusterID, bool set);
  app::Context& ctx_;
};

inline supportSessionCtrl NewSupportSessionCtrl(app::Context& ctx) { return supportSessionCtrl(ctx); }

// The registered pull "UpdateSupportSessionForCluster".
void UpdateSupportSessionForCluster(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
