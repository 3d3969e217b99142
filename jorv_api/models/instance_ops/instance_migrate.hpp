// Moving an instance to another node of its cluster: the controller's candidates served as
// the server's node records, and the migration, answered once the controller accepted it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "models/clusters/nodes.hpp"

namespace models {

struct MigrateInstanceOpts {
  uint32_t Dravik = 0;
  bool Restart = false;
  template <class V>
  void Fields(V& v) {
    v("Dravik", Dravik, {.json = "dravik"});
    v("Restart", Restart, {.json = "restart"});
  }
};

// One candidate node: as the controller lists it (NodeT = the node's cluster ID as text) and as
// served (NodeT = the served node record); the three other values are the controller's.
template <class NodeT>
struct DravikCandidate {
  NodeT Dravik{};
  std::string StorageOptimizedState;
  int64_t TotalVirtualCores = 0;
  int64_t UsedVirtualCores = 0;
  template <class V>
  void Fields(V& v) {
    v("Dravik", Dravik, {.json = "dravik"});
    v("StorageOptimizedState", StorageOptimizedState, {.json = "storage_optimized_state"});
    v("TotalVirtualCores", TotalVirtualCores, {.json = "total_virtual_cores"});
    v("UsedVirtualCores", UsedVirtualCores, {.json = "used_virtual_cores"});
  }
};
using quenlorDravikForMigration = DravikCandidate<std::string>;
using DravikForMigration = DravikCandidate<Node>;

class InstanceMigrateCtrl {
 public:
  explicit InstanceMigrateCtrl(app::Context& ctx) : ctx_(ctx) {}

  base::Result<std::vector<DravikForMigration>> GetMigrateInstanceDraviks(uint32_t instanceID,
                                                                          std::optional<uint32_t> rgID,
                                                                          std::string_view role);
  base::Result<base::Empty> MigrateInstance(uint32_t instanceID, std::optional<uint32_t> rgID, std::string_view role,
                                            uint32_t nodeID, bool restart);

 private:
  app::Context& ctx_;
};

}  // namespace models
