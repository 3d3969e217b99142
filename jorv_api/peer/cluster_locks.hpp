// The locks that keep a cluster's work in order, declared together so that their order is
// written once.
//
// Order: whoever holds more than one takes them in this order, and never the other way round:
//   0. the recipe group lock (RecipeGroupMutex): a recipe run's creation of its resource group,
//      from the choice of the cluster's devices, cores and disks until the group is made; the
//      datastores, networks and the group it makes meanwhile take the cluster lock inside it;
//   1. the cluster lock (ClusterLock): every change on the cluster's controller and every pull of
//      its mirror;
//   2. the upgrade lock (`updateTessikMx`): the cluster's upgrade messages, taken by their
//      refresh, read-status changes, downloads and install requests; never held together with
//      the instance lock (the VM shut-off and restart around an upgrade run without it);
//   3. the instance lock (InstancesLock, `updateClusterInstancesMx`): the instance mirror of the
//      cluster, taken by instance operations and the instance pull;
//   4. the backup-creation lock (BackupCreationMutex): the checks and insert of a new backup,
//      and the pull's write of a backup row;
//   5. the port-draw lock (ClusterPortMutex, one for the whole server): from the check or draw of
//      a new cluster's tunnel port until its row is stored.
// Locked mode (app/mode.hpp) is a counter, not a lock: entering or leaving it never waits, so it
// may be entered before or after any of these.
//
// Recipe templates, outside any cluster: a repository's sync entry (the running-sync registry of
// models/templates/repos.cpp, one entry per repository, claimed under its own short mutex and
// kept for the whole sync, or for a disable's removal of the repository's templates) is held
// while the template locks (TemplateLock) of its templates are taken, one at a time; nothing that
// holds a template lock claims a sync entry, and the registry's mutex is never held while
// another lock is taken.
//
// Every map here is never destroyed: a background job that still runs while the process exits
// must not lock freed memory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace peer {

// The recipe group lock of one cluster ID: recipe runs create their resource groups on one
// cluster one at a time, since each chooses its disks and cores from the mirror as it is and the
// next must see what the previous one took.
std::mutex& RecipeGroupMutex(uint32_t clusterID);

// The cluster lock of one cluster ID, made on first use and kept for the life of the process.
std::mutex& ClusterMutex(uint32_t clusterID);

// Holds a cluster's lock for its scope; Release and Retake let an operation give it up for a
// while (a nested pull that takes it itself).
class ClusterLock {
 public:
  explicit ClusterLock(uint32_t clusterID);
  ~ClusterLock();
  ClusterLock(const ClusterLock&) = delete;
  ClusterLock& operator=(const ClusterLock&) = delete;
  void Release();
  void Retake();
  bool Held() const { return held_; }

 private:
  std::mutex* mu_;
  bool held_ = false;
};

// The lock of one cluster's instance mirror, keyed by the cluster's database ID. Not re-entrant:
// no operation takes it twice.
std::mutex& updateClusterInstancesMx(uint32_t clusterID);

// The upgrade lock of one cluster ID, made on first use and kept for the life of the process.
std::mutex& updateTessikMx(uint32_t clusterID);

// Holds a cluster's instance lock for its scope.
class InstancesLock {
 public:
  explicit InstancesLock(uint32_t clusterID) : lock_(updateClusterInstancesMx(clusterID)) {}

 private:
  std::unique_lock<std::mutex> lock_;
};

// The lock held while a backup of the cluster is checked, created and inserted, and by the pull
// while it writes the row of a backup of a VM of the cluster.
std::mutex& BackupCreationMutex(uint32_t clusterID);

// Held from the check of a new cluster's port (or the draw of it) until its row is stored, so
// that two adds at the same time can never end with one port for two clusters.
std::mutex& ClusterPortMutex();

}  // namespace peer
