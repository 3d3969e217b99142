// Asking cluster controllers to refresh the addresses their VMs hold from external DHCP
// servers: one cluster (answered after the controller accepted), or every cluster the caller
// may use (answered at once; the calls go out from a background task). The database is not
// changed: the new addresses arrive with the instance pull.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "base/error.hpp"

namespace models {

// 202 with nothing, or the refusal. A controller answer outside 2xx is 422 with no error body.
struct DHCPRefreshAnswer {
  int status = 202;
};
base::Result<DHCPRefreshAnswer> RefreshInstanceClusterExternalDHCPIPs(app::Context& ctx, uint32_t clusterID);

// The work of the route for all clusters (run by the background task): one call per distinct
// port of the enabled clusters with a resource group the role may use.
void RefreshInstanceExternalDHCPIPs(app::Context& ctx, std::string_view role);
// Starts it on a job context of its own, carrying the request's identity.
void StartRefreshInstanceExternalDHCPIPs(app::Context& ctx, std::string role);

}  // namespace models
