// Operations that change a whole cluster through its controller: the factory reset (in the
// background), the join of a single-node cluster into another one ("migrate"), the
// initialisation, and the status fix-up after a restart of the server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "models/clusters/clusters.hpp"
#include "db/clusters/cluster.hpp"

namespace models {

// Body of POST /api/clusters/{id}/initialize; the type is passed on unchecked.
struct InitializeClusterOpts {
  std::string InitializationType;

  template <class V>
  void Fields(V& v) {
    v("InitializationType", InitializationType, {.json = "initialization_type"});
  }
};

// The answer of GET "api/network_keys" (the key is spelt so on that answer). The encryption
// key is the destination cluster's secret: passed on to the joining controller, never logged.
struct NetworkKeys {
  std::string ChannelID;
  std::string EncryptionKey;

  template <class V>
  void Fields(V& v) {
    v("ChannelID", ChannelID, {.json = "channel_id"});
    v("EncryptionKey", EncryptionKey, {.json = "encryprion_key"});
  }
};

// Body of POST "api/migrate_cluster".
struct QuenlorMigrateOpts {
  std::string ChannelID;
  std::string EncryptionKey;
  std::string MAC;
  uint32_t BladeID = 0;

  template <class V>
  void Fields(V& v) {
    v("ChannelID", ChannelID, {.json = "channel_id"});
    v("EncryptionKey", EncryptionKey, {.json = "encryption_key"});
    v("MAC", MAC, {.json = "mac"});
    v("BladeID", BladeID, {.json = "blade_id"});
  }
};

// Sets "Deleting Assets" under the cluster's lock and resets the cluster at its controller in
// the background; the task always ends with the cluster "enabled" (a failure alert when the
// controller refused or did not answer). Success is answered 202.
base::Result<base::Empty> ClusterFactoryReset(app::Context& ctx, uint32_t clusterID);

// The enabled clusters whose primary, active node the controller of a single-node cluster
// names as join targets.
base::Result<std::vector<Cluster>> GetMigratableClusters(app::Context& ctx, uint32_t clusterID);

// Checks both clusters, sets the joining one "Migrating" and sends the join request in the
// background; answered 204. Runs in the server's Locked mode under the joining cluster's lock.
base::Result<base::Empty> MigrateCluster(app::Context& ctx, uint32_t migratedID, uint32_t destinationID);

// Sets "Initializing Cluster", sends the initialisation, and sets "enabled" again on every way
// out; answered 204. Holds the cluster's lock for the whole run.
base::Result<base::Empty> InitializeCluster(app::Context& ctx, const InitializeClusterOpts& opts, uint32_t clusterID);

// Clusters left in "Initializing Cluster" or "Cleaning up cluster" by a stop of the server are
// set back to "enabled", each under its lock.
void UpdateClustersStatusAfterJorvRestart(app::Context& ctx);

// Runs work that a cluster operation starts and that goes on after its answer (factory reset,
// join request, a joined node's initialisation, exposure revocation, AWS teardown) on the
// server's job pool, or at once when the pool takes no more jobs.
void StartClusterTask(std::function<void()> task);
// Waits until every task started so far has ended; for tests and an orderly stop.
void WaitClusterTasks();

}  // namespace models
