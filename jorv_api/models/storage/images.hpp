// The images of every cluster: the mirror (rows deleted for good when the controller drops an
// image), the served record, the deletion and refresh on a cluster, and the download of an
// image with the wait until the cluster can use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/storage/image.hpp"

namespace models {

// The served image; QuenlorID stays out of JSON. The controller describes an image with the
// same keys, its "id" being the controller's own ID.
struct Image {
  uint32_t ID = 0;
  std::string UUID;
  std::string Filename;
  std::string Name;
  std::string Status;
  std::string Progress;  // always served empty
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
  int64_t Filesize = 0;
  std::string DiskFormat;
  std::string VMType;
  std::string Date;
  std::string Hash;
  bool HasCloudInit = false;
  uint32_t QuenlorID = 0;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("UUID", UUID, {.json = "uuid"});
    v("Filename", Filename, {.json = "filename"});
    v("Name", Name, {.json = "name"});
    v("Status", Status, {.json = "status"});
    v("Progress", Progress, {.json = "progress"});
    v("RemoteStatus", RemoteStatus, {.json = "remote_status"});
    v("MinRAM", MinRAM, {.json = "min_ram"});
    v("MaxRAM", MaxRAM, {.json = "max_ram"});
    v("MinDisk", MinDisk, {.json = "min_disk"});
    v("OSVersion", OSVersion, {.json = "os_version"});
    v("OSDistro", OSDistro, {.json = "os_distro"});
    v("ClusterType", ClusterType, {.json = "cluster_type"});
    v("Architecture", Architecture, {.json = "architecture"});
    v("Location", Location, {.json = "location"});
    v("Provider", Provider, {.json = "provider"});
    v("Repo", Repo, {.json = "repo"});
    v("Filesize", Filesize, {.json = "filesize"});
    v("DiskFormat", DiskFormat, {.json = "disk_format"});
    v("VMType", VMType, {.json = "vm_type"});
    v("Date", Date, {.json = "date"});
    v("Hash", Hash, {.json = "hash"});
    v("HasCloudInit", HasCloudInit, {.json = "has_cloudinit"});
    v("QuenlorID", QuenlorID, {.json = "-"});
  }
};

// The controller's record of one image: the served keys, "id" the controller's ID.
using QuenlorImage = Image;

// The controller's ID of the image whose download was asked for; never served.
struct DownloadImage {
  uint32_t ID = 0;
};

class imageCtrl {
 public:
  explicit imageCtrl(app::Context& ctx) : ctx_(ctx) {}

  void UpdateImagesForCluster(uint32_t clusterID);
  base::Result<Image> GetImageByCluster(uint32_t clusterID, uint32_t imageID);
  base::Result<std::vector<Image>> GetAllByResourceGroup(uint32_t rgID, const std::string& role);
  // status: empty for every status.
  base::Result<std::vector<Image>> GetAllImagesByClusterAndImageStatus(uint32_t clusterID, const std::string& status);
  // Has the cluster read its image list again. The error's status: 404 (no cluster), 500 (the
  // controller refused) or 0 (no answer).
  base::Result<base::Empty> refreshOnQuenlor(uint32_t clusterID);
  base::Result<base::Empty> DeleteImageFromCluster(uint32_t imageID, uint32_t clusterID);

  base::Result<std::vector<QuenlorImage>> getAllFromQuenlor(const db::Cluster& cluster);
  base::Result<QuenlorImage> getImageFromQuenlor(const db::Cluster& cluster, uint32_t quenlorID);
  base::Result<base::Empty> downloadFromQuenlor(const db::Cluster& cluster, uint32_t quenlorID);
  // Status 202 on success.
  base::Result<DownloadImage> downloadByFilename(const db::Cluster& cluster, const std::string& filename);
  // Starts the download of the backup's image on the resource group's cluster and waits until
  // the cluster reports it usable (status 200) or failed, or the configured time is up.
  base::Result<DownloadImage> downloadByFilenameAndWaitEnabled(uint32_t rgID, const std::string& filename,
                                                               const std::string& role);
  base::Result<base::Empty> DownloadImageFromCluster(uint32_t clusterID, uint32_t imageID);

 private:
  app::Context& ctx_;
};

imageCtrl NewImageCtrl(app::Context& ctx);

// Fills the served record from a stored row ("progress" stays empty).
void initializeImageFromDB(Image& out, const db::Image& row);

// The asset sync's pull of one cluster's images, under the registry's signature.
void UpdateImagesForCluster(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
