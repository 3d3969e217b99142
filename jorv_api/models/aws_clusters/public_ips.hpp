// The elastic IPs of an AWS cluster: allocated and released through the REST API, listed for
// the cluster's clients, torn down with the cluster.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"

namespace models {

// Body of the release route.
struct ClusterPublicIPs {
  std::vector<std::string> IPs;
  template <class V>
  void Fields(V& v) {
    v("IPs", IPs, {.json = "ips"});
  }
};

// Allocates that many tagged addresses for the cluster (none for 0 or less); the caller must be
// allowed on the cluster (an administrator, or a role with a permission in one of its resource
// groups), and the count is bounded by max_public_ips_per_request.
base::Result<std::vector<std::string>> AllocatePublicIPs(app::Context& ctx, const std::string& role,
                                                         uint32_t clusterID, int64_t count);
// Releases the listed addresses in turn; each must carry the cluster's tags and must not be the
// controller's own address.
base::Result<base::Empty> ReleasePublicIPs(app::Context& ctx, const std::string& role, uint32_t clusterID,
                                           const std::vector<std::string>& ips);

}  // namespace models
