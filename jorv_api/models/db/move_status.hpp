// The progress of moves of VMs to other clusters.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/db/db.hpp"

namespace db {

// One move of one instance, with its source and destination. The names are stored beside the IDs
// as plain text, so a row can be shown without loading the clusters or the instance, but a later
// rename does not reach it by itself.
struct MoveStatus : sql::Model {
  static constexpr const char* kTable = "move_statuses";

  uint32_t SrcResourceGroupID = 0;
  uint32_t InstanceID = 0;
  std::string InstanceName;
  uint32_t SrcClusterID = 0;
  std::string SrcClusterName;
  uint32_t DestClusterID = 0;
  std::string DestClusterName;
  bool Ongoing = false;
  std::string Status;
  // Starts as false, so false alone does not tell a failed move from one that has not finished;
  // read it together with Ongoing.
  bool Result = false;
  // A value of 0 is also the default, so it does not prove that a time was recorded.
  uint32_t CompletionTimeSecs = 0;
  std::string RequestID;

  // The four indexed fields are the IDs that the lists and bulk deletes below select by; a new
  // search key would want the option too.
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

  utils::Error Create(Handle& tx);
  utils::Error Update(Handle& tx);
  utils::Error Delete(Handle& tx);  // hard
};

// Matches one end of the move. A move from cluster 2 to cluster 5 is found here under 5 and by the
// next function under 2, so clearing a cluster from the table takes both calls.
utils::Error DeleteMoveStatusesByDestCluster(Handle& tx, uint32_t clusterID);
utils::Error DeleteMoveStatusesBySrcCluster(Handle& tx, uint32_t clusterID);
std::pair<MoveStatus, utils::Error> GetMoveStatusByID(Handle& tx, uint32_t moveID);
// Returns a list because an instance can have moved more than once.
std::pair<std::vector<MoveStatus>, utils::Error> GetMoveStatusesForInstance(Handle& tx, uint32_t instanceID);
std::pair<std::vector<MoveStatus>, utils::Error> GetMoveStatusesBySrcResourceGroupID(Handle& tx,
                                                                                    uint32_t srcResourceGroupID);
// Moves leaving the same cluster are in the next list, so seeing all the ongoing moves of a
// cluster takes both.
std::pair<std::vector<MoveStatus>, utils::Error> GetOngoingMovesByDestClusterID(Handle& tx,
                                                                               uint32_t destClusterID);
std::pair<std::vector<MoveStatus>, utils::Error> GetOngoingMovesBySrcClusterID(Handle& tx,
                                                                              uint32_t srcClusterID);
std::pair<std::vector<MoveStatus>, utils::Error> GetOngoingMoves(Handle& tx);

}  // namespace db
