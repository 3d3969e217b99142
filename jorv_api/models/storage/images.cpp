/*
 * Keeps the stored images of each cluster in step with its controller and serves them, and starts
 * deletions, refreshes and downloads on the controller. An answer is decoded into the controller's
 * record, copied into a database row by the pull, and copied from the row into the served record
 * when it is read. Two numbers identify an image: the row's own ID, which callers pass in, and the
 * controller's ID, which every controller path needs, so methods given a row ID load the row
 * first. The pull and the deletion hold the same cluster lock, because both change the
 * controller's list and the rows as a pair. Progress is dropped on the way into the database and
 * cleared on the way out.
 */
#include "models/storage/images.hpp"

#include <optional>
#include <set>

#include "peer/controller_call.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/backups/vm_backup.hpp"
#include "db/storage/image.hpp"
#include "models/storage/disks.hpp"
#include "app/mode.hpp"
#include "models/accounts/permissions.hpp"

namespace models {

imageCtrl NewImageCtrl(app::Context& ctx) { return imageCtrl(ctx); }

void initializeImageFromDB(Image& out, const db::Image& r) {
  out.ID = r.ID;
  out.UUID = r.UUID;
  out.Filename = r.Filename;
  out.Name = r.Name;
  out.Status = r.Status;
  // Cleared rather than skipped, because Image is also the type of the controller's record: an
  // object that already held one would otherwise keep its progress.
  out.Progress.clear();
  out.RemoteStatus = r.RemoteStatus;
  out.MinRAM = r.MinRAM;
  out.MaxRAM = r.MaxRAM;
  out.MinDisk = r.MinDisk;
  out.OSVersion = r.OSVersion;
  out.OSDistro = r.OSDistro;
  out.ClusterType = r.ClusterType;
  out.Architecture = r.Architecture;
  out.Location = r.Location;
  out.Provider = r.Provider;
  out.Repo = r.Repo;
  out.Filesize = r.Filesize;
  out.DiskFormat = r.DiskFormat;
  out.VMType = r.VMType;
  out.Date = r.Date;
  out.Hash = r.Hash;
  out.HasCloudInit = r.HasCloudInit;
  out.QuenlorID = r.QuenlorID;
}

namespace {

Image served(const db::Image& r) {
  Image out;
  initializeImageFromDB(out, r);
  return out;
}

std::vector<Image> servedAll(const std::vector<db::Image>& rows) {
  std::vector<Image> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(served(r));
  return out;
}

// Every value of the controller's record but its progress.
void addImageOnDB(db::Image& row, const db::Cluster& cluster, const QuenlorImage& q) {
  // The row's own ID is left alone, so the same copy serves a row found in the database and a
  // fresh one about to be inserted.
  row.Architecture = q.Architecture;
  row.ClusterType = q.ClusterType;
  row.Date = q.Date;
  row.Filename = q.Filename;
  row.Filesize = q.Filesize;
  row.HasCloudInit = q.HasCloudInit;
  row.Hash = q.Hash;
  row.Location = q.Location;
  row.MaxRAM = q.MaxRAM;
  row.MinDisk = q.MinDisk;
  row.MinRAM = q.MinRAM;
  row.Name = q.Name;
  row.UUID = q.UUID;
  row.OSDistro = q.OSDistro;
  row.OSVersion = q.OSVersion;
  row.Provider = q.Provider;
  row.Repo = q.Repo;
  row.Status = q.Status;
  row.VMType = q.VMType;
  row.DiskFormat = q.DiskFormat;
  row.RemoteStatus = q.RemoteStatus;
  // The next pull finds the row again by this pair. The second half comes from q.ID, since
  // q.QuenlorID has no JSON key and is not filled from an answer.
  row.ClusterID = cluster.ID;
  row.QuenlorID = q.ID;
}


// The download wait also takes the capitalised "Enabled"; the image lists take only the
// lower-case text.
bool usable(const std::string& status) {
  return db::ParseImageStatus(status) == db::ImageStatus::Enabled || status == "Enabled";
}

}  // namespace

// A failed call or an undecodable body comes back as an error, never as an empty list. The pull
// depends on this, because it takes an empty list as the order to remove every row.
base::Result<std::vector<QuenlorImage>> imageCtrl::getAllFromQuenlor(const db::Cluster& cluster) {
  auto [res, err] = SendPlain(ctx_, cluster,
                              {.method = "GET", .path = "api/images",
                               .failureLog = "Failed to get all images from cluster using port:",
                               .undecodable = "Failed to retrieve the image information from API."});
  if (err) return {{}, err};
  return peer::DecodeListAnswer<QuenlorImage>(res);
}

// Takes the controller's ID, not the row's. The download wait calls this once per round to see the
// current status.
base::Result<QuenlorImage> imageCtrl::getImageFromQuenlor(const db::Cluster& cluster, uint32_t quenlorID) {
  std::string failure = "Failed to retrieve image ID " + std::to_string(quenlorID) + " on cluster using port:";
  auto [res, err] = SendPlain(ctx_, cluster,
                              {.method = "GET", .path = "api/images/" + std::to_string(quenlorID),
                               .failureLog = failure,
                               .undecodable = "Failed to retrieve the image information from API"});
  if (err) return {{}, err};
  return peer::DecodeAnswer<QuenlorImage>(res);
}

// Success means only that the controller accepted the request; the answer's body is dropped, and
// whoever needs the finished image has to poll for it.
base::Result<base::Empty> imageCtrl::downloadFromQuenlor(const db::Cluster& cluster, uint32_t quenlorID) {
  std::string failure = "Failed to initiate image ID " + std::to_string(quenlorID) + " download on cluster using port:";
  auto [res, err] = SendPlain(ctx_, cluster,
                              {.method = "PUT", .path = "api/images/" + std::to_string(quenlorID) + "/download",
                               .failureLog = failure,
                               .undecodable = "Failed to initiate image download from Quenlor API"});
  if (err) return {{}, err};
  return {{}, {}};
}

void imageCtrl::UpdateImagesForCluster(uint32_t clusterID) {
  // Held for the whole pull. Without it, a list fetched just before a deletion could be written
  // after it and bring the deleted row back.
  peer::ClusterLock lock(clusterID);
  auto& h = ctx_.DB();
  auto [cluster, cerr] = db::GetCluster(h, clusterID);
  if (cerr) {
    ctx_.Log().Error("ClusterID does not exist.");
    return;
  }
  if (cluster.State() != db::ClusterStatus::Enabled) {
    ctx_.Log().Error("Cluster is not enabled");
    return;
  }
  auto [list, ferr] = getAllFromQuenlor(cluster);
  // Leaving here keeps a failed fetch from reaching the removal pass with nothing seen, which
  // would delete all of the cluster's rows.
  if (ferr) {
    ctx_.Log().Error(ferr);
    ctx_.Log().Error("failed to retrieve images from API");
    return;
  }
  std::set<uint32_t> seen;
  for (const auto& q : list) {
    // Noted before the row is read or saved, so an image whose row could not be read or written
    // still counts as listed and is not removed below.
    seen.insert(q.ID);
    // Looked up afresh for each entry, so an ID listed twice finds the row its first entry
    // inserted and overwrites it instead of adding a second one.
    auto [row, lerr] = db::GetImageByQuenlorIDAndClusterID(h, q.ID, cluster.ID);
    if (lerr && db::ReadFailed(lerr)) {
      ctx_.Log().Error(lerr);
      continue;
    }
    // An error that is not a failed read means there is no such row yet. The blank row has ID 0,
    // which selects the insert below.
    if (lerr) row = db::Image{};
    addImageOnDB(row, cluster, q);
    if (auto serr = row.ID == 0 ? row.Create(h) : row.Update(h)) ctx_.Log().Error(serr);
  }
  auto [stored, rerr] = db::GetAllImagesByCluster(h, cluster.ID);
  if (rerr) {
    ctx_.Log().Error(rerr);
    return;
  }
  for (auto& row : stored) {
    // With rows for controller IDs 3 and 4 and a list naming only 4, seen is {4}, so the row of 3
    // is deleted. A list fetched without error but empty deletes them all.
    if (seen.count(row.QuenlorID)) continue;
    if (auto derr = row.Delete(h)) ctx_.Log().Error(derr);
  }
}

base::Result<Image> imageCtrl::GetImageByCluster(uint32_t clusterID, uint32_t imageID) {
  auto& h = ctx_.DB();
  auto [cluster, cerr] = db::GetCluster(h, clusterID);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, errors::Refuse(404, 10101115, "Cluster not found.")};
  }
  // Searched by both IDs, so an image that belongs to another cluster is answered as not found.
  auto [row, ierr] = db::GetImageByIDAndClusterID(h, imageID, clusterID);
  if (ierr) {
    ctx_.Log().Error(ierr);
    return {{}, errors::Refuse(404, 10101119, "Image not found.")};
  }
  return {served(row), {}};
}

base::Result<std::vector<Image>> imageCtrl::GetAllByResourceGroup(uint32_t rgID, const std::string& role) {
  auto& h = ctx_.DB();
  auto [rg, gerr] = db::GetResourceGroup(h, rgID);
  if (gerr) {
    ctx_.Log().Error(gerr);
    return {{}, errors::Refuse(404, 10101108, "Resource Group not found.")};
  }
  // Asked before the cluster is read, so a role without access gets the 403 whatever state the
  // cluster is in.
  if (!HasPermissionAtRG(role, rg.ID))
    return {{}, errors::Refuse(403, 10100002, "You are not allowed to access the Resource Group and its resources.")};
  auto [cluster, cerr] = db::GetCluster(h, rg.ClusterID);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, errors::Refuse(404, 10101109, "Cluster not found.")};
  }
  if (cluster.State() != db::ClusterStatus::Enabled) return {{}, errors::Refuse(404, 10101110, "Cluster is not connected.")};
  auto [rows, rerr] = db::GetAllImagesByCluster(h, cluster.ID);
  if (rerr) ctx_.Log().Error(rerr);
  std::vector<Image> out;
  // Both conditions are exact matches on stored text, and when no row passes, the answer is a 404
  // rather than an empty list.
  for (const auto& r : rows)
    if (r.Location == "local" && db::ParseImageStatus(r.Status) == db::ImageStatus::Enabled) out.push_back(served(r));
  if (out.empty()) return {{}, errors::Refuse(404, 10101126, "Image not found.")};
  return {std::move(out), {}};
}

base::Result<std::vector<Image>> imageCtrl::GetAllImagesByClusterAndImageStatus(uint32_t clusterID,
                                                                                 const std::string& status) {
  auto& h = ctx_.DB();
  auto [cluster, cerr] = db::GetCluster(h, clusterID);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, errors::Refuse(404, 10101109, "Cluster not found.")};
  }
  if (cluster.State() != db::ClusterStatus::Enabled) return {{}, errors::Refuse(404, 10101110, "Cluster is not connected.")};
  // Unlike the resource group's list, this one does not filter by location, so images that are not
  // local are served too.
  auto [rows, rerr] = status.empty() ? db::GetAllImagesByCluster(h, clusterID)
                                     : db::GetAllImagesByClusterAndStatus(h, status, clusterID);
  if (rerr) {
    ctx_.Log().Error(rerr);
    return {{}, errors::Refuse(404, 10101118, "Could not retrieve Images from the db.")};
  }
  if (rows.empty()) return {{}, errors::Refuse(404, 10101127, "Image not found.")};
  return {servedAll(rows), {}};
}

// Writes no rows: whatever the controller finds reaches the database with a later pull.
base::Result<base::Empty> imageCtrl::refreshOnQuenlor(uint32_t clusterID) {
  auto [cluster, cerr] = db::GetCluster(ctx_.DB(), clusterID);
  if (cerr) {
    auto e = errors::Refuse(404, 10101106, "Cluster " + std::to_string(clusterID) + " not found");
    ctx_.Log().Error(e);
    return {{}, e};
  }
  peer::ControllerRequest req{.method = "PUT", .path = "api/images",
                        .failureLog = "Failed to refresh images on cluster using port:",
                        .undecodable = "Failed to refresh images on the Quenlor API"};
  auto [res, err] = SendPlain(ctx_, cluster, req);
  // Must come before the general return, which would hand the error on with its status unchanged
  // and hide that no answer came.
  if (peer::ControllerGaveNoAnswer(err)) return {{}, err.WithStatus(0)};
  if (err) return {{}, err};
  return {{}, {}};
}

// The image comes first here and the cluster second, the reverse of the other methods. Both are
// uint32_t, so swapped arguments compile without complaint.
base::Result<base::Empty> imageCtrl::DeleteImageFromCluster(uint32_t imageID, uint32_t clusterID) {
  // Counted in the Locked mode until the very end, after the cluster's lock is let go.
  app::LockedMode locked;
  auto& h = ctx_.DB();
  auto [cluster, cerr] = db::GetCluster(h, clusterID);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, errors::Refuse(404, 10101121, "Cluster not found.")};
  }
  if (cluster.State() != db::ClusterStatus::Enabled) {
    ctx_.Log().Error("Cluster is not connected.");
    return {{}, errors::Refuse(500, 10101120, "Cluster is not connected.")};
  }
  peer::ClusterLock lock(cluster.ID);
  // Read under the lock, so a row that a pull has just removed is not used for the request.
  auto [row, ierr] = db::GetImageByIDAndClusterID(h, imageID, clusterID);
  if (ierr) {
    ctx_.Log().Error(ierr);
    return {{}, errors::Refuse(400, 10101124, "Image not found.")};
  }
  peer::ControllerRequest req{.method = "DELETE", .path = "api/images/" + std::to_string(row.QuenlorID),
                        .failureLog = "Failed to delete image on cluster using port:",
                        .undecodable = "Failed to delete image on the Quenlor API"};
  auto [res, serr] = peer::SendToController(ctx_, cluster, req);
  // A refusal by the controller goes back as it is, while any other failure becomes the general
  // 500. In both cases the row stays, since the image may still be on the cluster.
  if (serr && !peer::ControllerRefused(serr)) {
    ctx_.Log().Error(serr);
    return {{}, errors::Refuse(500, 10101122, "Cannot delete Image.")};
  }
  if (serr) return {{}, serr};
  // A failure here is only logged: the image is already gone from the controller, so the next
  // successful pull no longer sees its ID and removes the row.
  if (auto derr = row.Delete(h)) ctx_.Log().Error(derr);
  return {{}, {}};
}

base::Result<DownloadImage> imageCtrl::downloadByFilename(const db::Cluster& cluster, const std::string& filename) {
  auto fail = [&](base::Error e) -> base::Result<DownloadImage> {
    ctx_.Log().Error(e);
    return {{}, e};
  };
  auto notFound = [&] { return fail(errors::Refuse(404, 10101102, "Image " + filename + " not found")); };
  // Only the existence of the backup row matters; the image to download is then found in the
  // controller's live list by its file name.
  auto [backup, berr] = db::GetTemplateByFilename(ctx_.DB(), filename);
  if (berr) return notFound();
  auto [list, lerr] = getAllFromQuenlor(cluster);
  if (lerr) {
    ctx_.Log().Error(lerr);
    return fail(errors::Refuse(500, 10101105, lerr.Text()));
  }
  // Points into list, so it is valid only while list lives unchanged. The first entry of that file
  // name wins: with 6 and 7 both named backup.img, 6 is downloaded.
  const QuenlorImage* match = nullptr;
  for (const auto& q : list) {
    if (q.Filename == filename) {
      match = &q;
      break;
    }
  }
  if (!match) return notFound();
  if (auto [ok, derr] = downloadFromQuenlor(cluster, match->ID); derr) return fail(errors::Refuse(500, 10101103, derr.Text()));
  return {DownloadImage{match->ID}, {}};
}

base::Result<DownloadImage> imageCtrl::downloadByFilenameAndWaitEnabled(uint32_t rgID, const std::string& filename,
                                                                        const std::string& role) {
  auto& h = ctx_.DB();
  auto fail = [&](base::Error e) -> base::Result<DownloadImage> {
    ctx_.Log().Error(e);
    return {{}, e};
  };
  auto [rg, gerr] = db::GetResourceGroup(h, rgID);
  if (gerr) return fail(errors::Refuse(404, 10101104, "Resource Group " + std::to_string(rgID) + " not found"));
  if (!HasPermissionAtRG(role, rg.ID))
    return fail(errors::Refuse(403, 10100002,
                      "User with Role: " + role + " does not have access on the RG " + std::to_string(rgID)));
  auto [cluster, cerr] = db::GetCluster(h, rg.ClusterID);
  if (cerr) return fail(errors::Refuse(404, 10101101, "Cluster " + std::to_string(rg.ClusterID) + " not found"));

  auto [dl, derr] = downloadByFilename(cluster, filename);
  if (derr) {
    ctx_.Log().Error("Failed to download image with filename ", filename, ", err: ", derr.Text());
    return {{}, derr};
  }
  std::string id = std::to_string(dl.ID);
  // Any failed read ends the wait at once with status 500; there is no second try.
  auto read = [&]() -> base::Result<QuenlorImage> {
    auto r = getImageFromQuenlor(cluster, dl.ID);
    if (r.err) {
      ctx_.Log().Error("Failed to get image ID ", id, ", err: ", r.err.Text());
      r.err = r.err.WithStatus(500);
    }
    return r;
  };
  // The first read comes before any pause, so an image that is already enabled returns without
  // sleeping, and a limit of 0 still gets one judgement.
  auto [image, ierr] = read();
  if (ierr) return {{}, ierr};

  const int64_t limit = ctx_.Conf().DownloadImageTimeout;
  constexpr int64_t kStep = 10;
  int64_t count = 0;
  // count adds up the pauses, not the time the requests take. With a limit of 25 the test passes
  // at 0, 10 and 20 and stops at 30, making three pauses and four reads.
  while (count < limit && !usable(image.Status) && db::ParseImageStatus(image.Status) != db::ImageStatus::Error) {
    ctx_.Log().Info("Image ID ", id, " in status ", image.Status, " on cluster ", cluster.ID, " after ", count,
                    " seconds.");
    ctx_.Clock().Pause(std::chrono::seconds(kStep));
    auto next = read();
    if (next.err) return {{}, next.err};
    image = std::move(next.value);
    count += kStep;
  }
  // Asked again because the loop also ends on an error status or a spent limit. An image found
  // enabled by the last read succeeds even when count has passed the limit.
  if (usable(image.Status)) {
    ctx_.Log().Info("Image ID ", id, " went to enabled state on cluster ", cluster.ID, " after ", count,
                    " seconds.");
    return {dl, {}};
  }
  ctx_.Log().Error("Image ID ", id, " in status ", image.Status, " on cluster ", cluster.ID, " after ", count,
                   " seconds.");
  return {{}, base::Error("Image did not go into enabled state after download.").WithStatus(500)};
}

base::Result<base::Empty> imageCtrl::DownloadImageFromCluster(uint32_t clusterID, uint32_t imageID) {
  auto& h = ctx_.DB();
  auto [cluster, cerr] = db::GetCluster(h, clusterID);
  if (cerr) {
    auto e = errors::Refuse(404, 10101101, "Cluster " + std::to_string(clusterID) + " not found");
    ctx_.Log().Error(e);
    return {{}, e};
  }
  auto [row, ierr] = db::GetImageByIDAndClusterID(h, imageID, clusterID);
  if (ierr) {
    ctx_.Log().Error(ierr);
    return {{}, errors::Refuse(404, 10101119, "Image not found.")};
  }
  // Uses the controller's ID from the row, and returns once the request is accepted, without
  // waiting for the image.
  if (auto [ok, derr] = downloadFromQuenlor(cluster, row.QuenlorID); derr) {
    auto e = errors::Refuse(500, 10101103, derr.Text());
    ctx_.Log().Error(e);
    return {{}, e};
  }
  return {{}, {}};
}

// Only the ID is passed on, so the pull judges the status stored in the database, not the one in
// the given object.
void UpdateImagesForCluster(app::Context& ctx, const db::Cluster& cluster) {
  NewImageCtrl(ctx).UpdateImagesForCluster(cluster.ID);
}

}  // namespace models
