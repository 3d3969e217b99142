/*
 * Reads and writes the rows of managed clusters through shared row helpers; each function supplies
 * little more than a noun for error texts, an SQL condition and its bound values. Single lookups
 * give one record or an error, the others a list. A state is stored as text, and one table
 * translates it in both directions, so parsing a row and filtering by state use the same
 * spellings.
 */
#include "db/clusters/cluster.hpp"

namespace db {

namespace {
// Ends up in error texts: a miss reads "DB: Could not find clusters: record not found", which the
// tests compare word for word.
constexpr const char* kWhat = "clusters";
}

// Overwrites whatever CreatedAt the caller set, and the record keeps the new stamp even if the
// insert then fails.
base::Error Cluster::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, kWhat);
}
base::Error Cluster::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error Cluster::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Result<Cluster> GetCluster(Handle& tx, uint32_t id) {
  return getOne<Cluster>(tx, kWhat, "`id` = ?", {id});
}
base::Result<Cluster> GetClusterByPort(Handle& tx, uint32_t port) {
  return getOne<Cluster>(tx, kWhat, "`port` = ?", {port});
}
namespace {

// The spellings are matched exactly, mixed case included. Other has no entry, so that both lookups
// below fall through to their defaults.
constexpr std::pair<ClusterStatus, std::string_view> kClusterStatusTexts[] = {
    {ClusterStatus::Enabled, "enabled"},
    {ClusterStatus::Disabled, "disabled"},
    {ClusterStatus::Migrating, "Migrating"},
    {ClusterStatus::MigrationFailed, "Migration failed"},
    {ClusterStatus::InitializingCluster, "Initializing Cluster"},
    {ClusterStatus::CleaningUpCluster, "Cleaning up cluster"},
    {ClusterStatus::DeletingAssets, "Deleting Assets"},
    {ClusterStatus::DeletingCluster, "Deleting Cluster"},
};

}  // namespace

// Case matters: "Migrating" gives Migrating, while "migrating" gives Other.
ClusterStatus ParseClusterStatus(std::string_view text) {
  for (const auto& [s, t] : kClusterStatusTexts)
    if (t == text) return s;
  return ClusterStatus::Other;
}

// The view points at a string literal, so it stays valid for the whole run. SetState(Other)
// therefore blanks Status.
std::string_view ClusterStatusText(ClusterStatus s) {
  for (const auto& [state, t] : kClusterStatusTexts)
    if (state == s) return t;
  return {};
}

// BINARY compares byte for byte, as ParseClusterStatus does. Other binds an empty text, so it does
// not find the rows whose unlisted text parses as Other.
base::Result<std::vector<Cluster>> GetClustersByStatus(Handle& tx, ClusterStatus status) {
  return getList<Cluster>(tx, kWhat, "`status` = BINARY ?", "", {ClusterStatusText(status)});
}
// Clusters created at the same stored time come in no set order.
base::Result<std::vector<Cluster>> GetClusters(Handle& tx) {
  return getList<Cluster>(tx, kWhat, "", "`created_at` DESC");
}
// In SQL an equality never matches NULL, so clusters without a provider are not found by any ID.
base::Result<std::vector<Cluster>> GetClustersByGeneralStorageProvider(Handle& tx, uint32_t providerID) {
  return getList<Cluster>(tx, kWhat, "`general_storage_provider_id` = ?", "", {providerID});
}
base::Result<std::vector<Cluster>> GetClustersByExecutionProvider(Handle& tx, uint32_t providerID) {
  return getList<Cluster>(tx, kWhat, "`execution_provider_id` = ?", "", {providerID});
}
base::Result<std::vector<Cluster>> GetClustersByPublicKey(Handle& tx, const std::string& key) {
  return getList<Cluster>(tx, kWhat, "`public_key` = ?", kLowestID, {key});
}
base::Result<std::vector<Cluster>> GetPendingClusters(Handle& tx) {
  return getList<Cluster>(tx, kWhat, "`pending_approval` = ?", kLowestID, {true});
}
base::Result<std::vector<Cluster>> GetClustersWithoutKeyPair(Handle& tx) {
  return getList<Cluster>(tx, kWhat, "`ssh_key_pair_name` = '' AND `host` = BINARY 'orvella'", kLowestID, {});
}

}  // namespace db
