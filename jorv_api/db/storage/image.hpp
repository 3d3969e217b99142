// The images of every cluster (deleted hard).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// An image's status as the controller writes it. Any other text reads as Other and is kept as
// it came.
enum class ImageStatus { Enabled, Disabled, Downloading, Error, Other };

inline ImageStatus ParseImageStatus(std::string_view text) {
  if (text == "enabled") return ImageStatus::Enabled;
  if (text == "disabled") return ImageStatus::Disabled;
  if (text == "downloading") return ImageStatus::Downloading;
  if (text == "error") return ImageStatus::Error;
  return ImageStatus::Other;
}

struct Image : sql::Model {
  static constexpr const char* kTable = "images";

  uint32_t ClusterID = 0;
  uint32_t QuenlorID = 0;
  std::string UUID;
  std::string Filename;
  std::string Name;
  std::string Status;
  std::string Progress;
  std::string RemoteStatus;
  int64_t MinRAM = 0;
  int64_t MaxRAM = 0;
  int64_t MinDisk = 0;
  std::string OSVersion;
  std::string OSDistro;
  std::string ClusterType;
  std::string Architecture;
  std::string Location;
  std::string Provider;
  std::string Repo;
  int64_t Filesize = 0;  // bytes: a 64-bit column, images pass 2 GiB
  std::string DiskFormat;
  std::string VMType;
  std::string Date;
  std::string Hash;
  bool HasCloudInit = false;

  template <class V>
  void Fields(V& v) {
    v("ClusterID", ClusterID, {.index = true});
    v("QuenlorID", QuenlorID, {.index = true});
    v("UUID", UUID, {.index = true});
    v("Filename", Filename);
    v("Name", Name);
    v("Status", Status);
    v("Progress", Progress);
    v("RemoteStatus", RemoteStatus);
    v("MinRAM", MinRAM);
    v("MaxRAM", MaxRAM);
    v("MinDisk", MinDisk);
    v("OSVersion", OSVersion);
    v("OSDistro", OSDistro);
    v("ClusterType", ClusterType);
    v("Architecture", Architecture);
    v("Location", Location);
    v("Provider", Provider);
    v("Repo", Repo);
    v("Filesize", Filesize, {.type = "bigint"});
    v("DiskFormat", DiskFormat);
    v("VMType", VMType);
    v("Date", Date);
    v("Hash", Hash);
    v("HasCloudInit", HasCloudInit);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

base::Error DeleteImagesByCluster(Handle& tx, uint32_t clusterID);  // hard
base::Result<Image> GetImageByIDAndClusterID(Handle& tx, uint32_t ID, uint32_t clusterID);
base::Result<Image> GetImageByQuenlorIDAndClusterID(Handle& tx, uint32_t quenlorID,
                                                               uint32_t clusterID);
// Note the order: the status first.
base::Result<std::vector<Image>> GetAllImagesByClusterAndStatus(Handle& tx, const std::string& status,
                                                                          uint32_t clusterID);
base::Result<std::vector<Image>> GetAllImagesByCluster(Handle& tx, uint32_t clusterID);
// The image a recipe names, over all clusters: by name, else by distribution, version and VM type.
base::Result<Image> GetImageByNameWithFallback(Handle& tx, const std::string& name,
                                                          const std::string& osDistro,
                                                          const std::string& osVersion,
                                                          const std::string& vmType);
// The lowest ID among the images of that distribution, version and VM type.
base::Result<Image> GetImageByDistroVersionVMType(Handle& tx, const std::string& osDistro,
                                                             const std::string& osVersion,
                                                             const std::string& vmType);

}  // namespace db
