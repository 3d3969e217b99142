/*
 * Hands out mutexes by cluster ID, plus a single one for port draws. Each accessor has its own
 * static table, so one ID gives unrelated mutexes from different accessors, and holding one does
 * not block the others. ClusterLock adds scoped ownership over ClusterMutex.
 */
#include "peer/cluster_locks.hpp"

#include "base/keyed_mutex.hpp"

namespace peer {

std::mutex& RecipeGroupMutex(uint32_t clusterID) {
  static auto& locks = *new base::KeyedMutex<uint32_t>;
  return locks[clusterID];
}

std::mutex& ClusterMutex(uint32_t clusterID) {
  static auto& locks = *new base::KeyedMutex<uint32_t>;
  return locks[clusterID];
}

ClusterLock::ClusterLock(uint32_t clusterID) : mu_(&ClusterMutex(clusterID)) { Retake(); }

ClusterLock::~ClusterLock() { Release(); }

void ClusterLock::Release() {
  // The flag lets the destructor follow an explicit Release: unlocking a std::mutex the thread
  // does not hold is undefined.
  if (held_) mu_->unlock();
  held_ = false;
}

void ClusterLock::Retake() {
  if (held_) return;
  mu_->lock();
  held_ = true;
}

std::mutex& updateClusterInstancesMx(uint32_t clusterID) {
  static auto& locks = *new base::KeyedMutex<uint32_t>;
  return locks[clusterID];
}

std::mutex& updateTessikMx(uint32_t clusterID) {
  static auto& locks = *new base::KeyedMutex<uint32_t>;
  return locks[clusterID];
}

std::mutex& BackupCreationMutex(uint32_t clusterID) {
  static auto& locks = *new base::KeyedMutex<uint32_t>;
  return locks[clusterID];
}

std::mutex& ClusterPortMutex() {
  static auto& mu = *new std::mutex;
  return mu;
}

}  // namespace peer
