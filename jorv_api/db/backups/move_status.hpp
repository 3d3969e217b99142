// The progress of moves of VMs to other clusters.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// One move of an instance from a source cluster to a destination cluster. Cluster and instance
// names are stored beside their IDs, so the row can be shown without looking those objects up.
struct MoveStatus : sql::Model {
  static constexpr const char* kTable = "move_statuses";

  uint32_t SrcResourceGroupID = 0;
  uint32_t InstanceID = 0;
  std::string InstanceName;
  uint32_t SrcClusterID = 0;
  std::string SrcClusterName;
  uint32_t DestClusterID = 0;
  std::string DestClusterName;
  // Starts false, so a row must be stored with true to appear in the GetOngoing lists, and saved
  // with false to leave them.
  bool Ongoing = false;
  std::string Status;
  // The default is also false, so the value alone does not tell an outcome of false from one not
  // yet set.
  bool Result = false;
  uint32_t CompletionTimeSecs = 0;
  std::string RequestID;

  // Hands the visitor each member by reference under its name. A new member must be added here
  // too, or visitors will not see it. The four indexed IDs are the ones the queries filter on.
  template <class V>
  void Fields(V& v) {
    v("SrcResourceGroupID", SrcResourceGroupID, {.index = true});
    v("InstanceID", InstanceID, {.index = true});
    v("InstanceName", InstanceName);
    v("SrcClusterID", SrcClusterID, {.index = true});
    v("SrcClusterName", SrcClusterName);
    v("DestClusterID", DestClusterID, {.index = true});
    v("DestClusterName", DestClusterName);
    v("Ongoing", Ongoing);
    v("Status", Status);
    v("Result", Result);
    v("CompletionTimeSecs", CompletionTimeSecs);
    v("RequestID", RequestID);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

// Matches the destination side only; covering all moves of a cluster also takes the call for the
// source side.
base::Error DeleteMoveStatusesByDestCluster(Handle& tx, uint32_t clusterID);
base::Error DeleteMoveStatusesBySrcCluster(Handle& tx, uint32_t clusterID);
base::Result<MoveStatus> GetMoveStatusByID(Handle& tx, uint32_t moveID);
base::Result<std::vector<MoveStatus>> GetMoveStatusesForInstance(Handle& tx, uint32_t instanceID);
base::Result<std::vector<MoveStatus>> GetMoveStatusesBySrcResourceGroupID(Handle& tx,
                                                                                    uint32_t srcResourceGroupID);
base::Result<std::vector<MoveStatus>> GetOngoingMovesByDestClusterID(Handle& tx,
                                                                               uint32_t destClusterID);
base::Result<std::vector<MoveStatus>> GetOngoingMovesBySrcClusterID(Handle& tx,
                                                                              uint32_t srcClusterID);
base::Result<std::vector<MoveStatus>> GetOngoingMoves(Handle& tx);

}  // namespace db
