// The opening every day-two operation on one instance shares: the instance, its place in the
// given resource group, the caller's right on the instance's own group, its cluster and the
// cluster's status; and the one way such an operation calls the cluster's controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/instances/instance.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "peer/connection.hpp"

namespace models {

// The codes of the six refusals, in the order they are checked.
struct InstanceCheckCodes {
  int64_t notFound = 0;        // 404 "Instance not found."
  int64_t otherGroup = 0;      // 404 "Instance not found in the given Resource Group."
  int64_t groupMissing = 0;    // 404 "Resource Group not found."
  int64_t noAccess = 0;        // 403
  int64_t clusterMissing = 0;  // 404 "Cluster not found."
  int64_t notEnabled = 0;      // 500 "Cluster is not connected."
  // true: the group row is not read and the cluster is the instance's own ClusterID; false:
  // the group is read and the cluster is the group's.
  bool byInstanceCluster = false;
};

struct InstanceScope {
  db::Instance inst;
  db::ResourceGroup rg;  // empty when byInstanceCluster
  db::Cluster cluster;
};

base::Result<InstanceScope> CheckInstance(app::Context& ctx, uint32_t instanceID, std::optional<uint32_t> rgID,
                                          std::string_view role, const InstanceCheckCodes& codes);

// One controller call of an instance operation.
struct InstanceCall {
  std::string_view method = "GET";
  std::string path;
  std::optional<std::string> body;
  // The start of the failure line, followed by the instance's database ID ("Failed to resize
  // instance ").
  std::string_view failureLead;
  int64_t noConnectionCode = 0;  // 500 "Cannot connect to Cluster."
  // An error answer that is no error body: 500 with this code and text, or (code 0) the plain
  // error with the text.
  int64_t undecodableCode = 0;
  std::string_view undecodable = "Cluster returned an error.";
  bool passFieldErrors = true;
};

// Sends the call; a 2xx answer is given back, every other outcome is the operation's refusal:
// the lost connection, the controller's refusal (422, its code raised by 11000000; an empty
// object {} is a refusal with code 0) or the error answer that does not decode.
base::Result<peer::Response> CallForInstance(app::Context& ctx, const InstanceScope& s, const InstanceCall& call);

// "api/instances/<controller ID>" + rest.
std::string InstancePath(const db::Instance& inst, std::string_view rest);

}  // namespace models
