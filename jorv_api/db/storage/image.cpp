/*
 * Stores images and finds them again through the shared row helpers, with every query run on the
 * handle the caller passes in. Lookups by ID also test the cluster, so an image of another cluster
 * comes back as not found. The lookups by name and by distribution carry no cluster condition and
 * search all clusters; the first falls back to the second when no image has the name.
 */
#include "db/storage/image.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "images";
}

base::Error Image::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error Image::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error Image::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Error DeleteImagesByCluster(Handle& tx, uint32_t clusterID) {
  return hardDeleteWhere<Image>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<Image> GetImageByIDAndClusterID(Handle& tx, uint32_t ID, uint32_t clusterID) {
  return getOne<Image>(tx, kWhat, "`id` = ? AND `cluster_id` = ?", {ID, clusterID});
}
base::Result<Image> GetImageByQuenlorIDAndClusterID(Handle& tx, uint32_t quenlorID,
                                                               uint32_t clusterID) {
  return FindByClusterAndControllerID<Image>(tx, clusterID, quenlorID, kWhat);
}
base::Result<std::vector<Image>> GetAllImagesByClusterAndStatus(Handle& tx, const std::string& status,
                                                                          uint32_t clusterID) {
  // BINARY compares byte by byte, so "Queued" does not match "queued" whatever the column's
  // collation. The arguments follow the placeholders, cluster first, not the parameter order.
  return getList<Image>(tx, kWhat, "`cluster_id` = ? AND `status` = BINARY ?", "", {clusterID, status});
}
base::Result<std::vector<Image>> GetAllImagesByCluster(Handle& tx, uint32_t clusterID) {
  return FindByCluster<Image>(tx, clusterID, kWhat);
}

base::Result<Image> GetImageByNameWithFallback(Handle& tx, const std::string& name,
                                                          const std::string& osDistro,
                                                          const std::string& osVersion,
                                                          const std::string& vmType) {
  std::vector<Image> named;
  // Only a failed query ends the lookup here; finding no row leaves the list empty and leads to
  // the fallback below.
  if (base::Error e = sql::Find(tx, named, "`name` = ?", "", {name}))
    return {Image{}, ErrorStruct::ErrNotFound(e, kWhat)};
  if (named.empty()) return GetImageByDistroVersionVMType(tx, osDistro, osVersion, vmType);
  // A name held by one image wins even if distribution, version and VM type all differ.
  if (named.size() == 1) return {named.front(), {}};
  // These comparisons are case-sensitive: with "ubuntu" and "Ubuntu" stored under one name, asking
  // for "UBUNTU" matches neither and ends in the error.
  for (const auto& img : named)
    if (img.OSDistro == osDistro && img.OSVersion == osVersion && img.VMType == vmType) return {img, {}};
  return {Image{},
          base::Error("DB: Could not find Multiple images found with the same name but none exactly "
                       "match the specified parameters.")};
}

base::Result<Image> GetImageByDistroVersionVMType(Handle& tx, const std::string& osDistro,
                                                             const std::string& osVersion,
                                                             const std::string& vmType) {
  return getOne<Image>(tx, kWhat, "`os_distro` = ? AND `os_version` = ? AND `vm_type` = ?",
                       {osDistro, osVersion, vmType}, kLowestID);
}

}  // namespace db
