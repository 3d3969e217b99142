/*
 * Changes a VM's CD-ROM drive and passed-through PCI devices by asking its cluster's controller.
 * Each operation first checks the VM, its group, the access and the cluster in one shared step,
 * then turns local row IDs into the controller's own and sends the call. The controller's answer
 * is the VM's full record, which one helper writes to the database before serving the stored row.
 * Nothing is written locally until the controller has accepted the change, so a refusal leaves the
 * row as it was.
 */
#include "models/instances/instance_devices.hpp"

#include <nlohmann/json.hpp>

#include "db/storage/datastore.hpp"
#include "db/storage/image.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "models/instance_ops/instance_checks.hpp"
#include "errors/errors.hpp"
#include "json/jsonfields.hpp"

namespace models {

namespace {


// The codes are given by position, so their order must match the members of InstanceCheckCodes.
// Each operation has its own set, which lets a client tell which one refused.
constexpr InstanceCheckCodes kAttachCD{10109247, 10109248, 10109249, 10109250, 10109251, 10109252};
constexpr InstanceCheckCodes kDetachCD{10109257, 10109258, 10109259, 10109260, 10109261, 10109262};
constexpr InstanceCheckCodes kAttachPCI{10109270, 10109271, 10109272, 10109273, 10109274, 10109275};
constexpr InstanceCheckCodes kDetachPCI{10109278, 10109279, 10109280, 10109281, 10109282, 10109283};

// The two failures after the controller accepted the change.
constexpr int64_t kUndecodableRecord = 10109415;
// Seen by a client after the change has been made on the cluster, so neither code means that the
// device operation itself was refused.
constexpr int64_t kStoreFailed = 10109416;

// Writes the controller's new record of the VM into its row and serves the written row. When
// the answer does not decode the row stays as it was; the next pull brings it up to date.
// emptyDrive: the CD-ROM was ejected, so the row names no image in it, whatever it kept.
base::Result<Instance> StoreAnswer(app::Context& ctx, const InstanceScope& s, const peer::Response& res,
                                   bool emptyDrive = false) {
  QuenlorInstance vm;
  std::string why;
  if (!json::Decode(res.Body, vm, &why)) {
    ctx.Log().Error(why);
    return {{}, errors::Refuse(500, kUndecodableRecord, "Cluster returned an invalid response.")};
  }
  // Passing the existing row makes this an update of that VM, where creation passes an empty one.
  auto [row, err] = updateInstanceOnDB(ctx, s.inst, vm, s.rg);
  if (err) {
    ctx.Log().Error(err);
    return {{}, errors::Refuse(500, kStoreFailed, "Failed to store the instance.")};
  }
  // Runs after the general update because that may leave the old image ID in the row. If the row
  // names no image, the second write is skipped; otherwise just this one field is written.
  if (emptyDrive && row.CDROMImageID) {
    row.CDROMImageID.reset();
    if (auto uerr = db::updateFields(ctx.DB(), row, "instance", {"CDROMImageID"})) {
      ctx.Log().Error(uerr);
      return {{}, errors::Refuse(500, kStoreFailed, "Failed to store the instance.")};
    }
  }
  return {initializeInstanceFromDB(ctx, row), {}};
}

}  // namespace

base::Result<Instance> InstanceDevicesCtrl::AttachCDROMToInstance(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                                  std::string_view role,
                                                                  const AttachCDROMToInstanceOpts& opts) {
  auto [s, err] = CheckInstance(ctx_, instanceID, rgID, role, kAttachCD);
  if (err) return {{}, err};
  auto& h = ctx_.DB();
  // Looked up together with the VM's cluster, so an image or datastore of another cluster is
  // refused as not found before the controller is called.
  auto [img, ierr] = db::GetImageByIDAndClusterID(h, opts.ImageID, s.cluster.ID);
  if (ierr) {
    ctx_.Log().Error(ierr);
    return {{}, errors::Refuse(404, 10109253, "Image not found.")};
  }
  auto [ds, derr] = db::GetDatastoreByClusterIDAndID(h, s.cluster.ID, opts.DatastoreID);
  if (derr) {
    ctx_.Log().Error(derr);
    return {{}, errors::Refuse(404, 10109254, "Datastore not found.")};
  }
  // Both IDs are the controller's, not those of the request: image row 31 with QuenlorID 4 is sent
  // as image_id 4.
  nlohmann::ordered_json body{{"datastore_id", ds.QuenlorID}, {"is_bootable", opts.IsBootable}, {"image_id", img.QuenlorID}};
  auto [res, cerr] = CallForInstance(ctx_, s,
                                     {.method = "PUT",
                                      .path = InstancePath(s.inst, "/attach_cdrom"),
                                      .body = body.dump(),
                                      .failureLead = "Failed to attach CDROM to instance ",
                                      .noConnectionCode = 10109269,
                                      .undecodable = "Failed to attach CDROM to instance on the Quenlor API",
                                      .passFieldErrors = false});
  if (cerr) return {{}, cerr};
  return StoreAnswer(ctx_, s, res);
}

base::Result<Instance> InstanceDevicesCtrl::DetachCDROMFromInstance(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                                    std::string_view role) {
  auto [s, err] = CheckInstance(ctx_, instanceID, rgID, role, kDetachCD);
  if (err) return {{}, err};
  // No body is sent; the path alone names the VM whose drive is to be emptied.
  auto [res, cerr] = CallForInstance(ctx_, s,
                                     {.method = "PUT",
                                      .path = InstancePath(s.inst, "/detach_cdrom"),
                                      .failureLead = "Failed to detach CDROM to instance ",
                                      .noConnectionCode = 10109269,
                                      .undecodable = "Failed to detach CDROM to instance on the Quenlor API",
                                      .passFieldErrors = false});
  if (cerr) return {{}, cerr};
  // The flag makes StoreAnswer clear the image from the row. Without it a detached image could
  // still be shown as inserted.
  return StoreAnswer(ctx_, s, res, true);
}

// Shared by attach and detach, which differ in the HTTP method, the error codes and the messages.
// Both use the same path and body, so a change to how IDs are resolved affects both.
base::Result<Instance> InstanceDevicesCtrl::changePCI(bool attach, uint32_t instanceID, std::optional<uint32_t> rgID,
                                                      std::string_view role, const InstancePCIDeviceOpts& opts) {
  auto [s, err] = CheckInstance(ctx_, instanceID, rgID, role, attach ? kAttachPCI : kDetachPCI);
  if (err) return {{}, err};
  // Absent and empty lists stay distinct: no "ids" in the request sends {"ids":null}, an empty
  // list sends {"ids":[]}, and rows 3 and 5 with controller IDs 1 and 2 send {"ids":[1,2]}.
  nlohmann::ordered_json ids = nullptr;
  if (opts.IDs) {
    ids = nlohmann::ordered_json::array();
    for (uint32_t id : *opts.IDs) {
      auto [dev, derr] = db::GetPCIDevByClusterIDAndID(ctx_.DB(), s.cluster.ID, id);
      // One unknown device refuses the whole request before anything is sent, so the devices
      // before it in the list are not changed either.
      if (derr) {
        ctx_.Log().Error(derr);
        return {{}, errors::Refuse(404, attach ? 10109276 : 10109284, "PCI device not found.")};
      }
      ids.push_back(dev.QuenlorID);
    }
  }
  auto [res, cerr] =
      CallForInstance(ctx_, s,
                      {.method = attach ? "POST" : "DELETE",
                       .path = InstancePath(s.inst, "/pcidevs"),
                       .body = nlohmann::ordered_json{{"ids", ids}}.dump(),
                       .failureLead = attach ? "Failed to attach PCI devices to instance "
                                             : "Failed to detach PCI devices to instance ",
                       .noConnectionCode = attach ? 10109277 : 10109285,
                       .undecodable = attach ? "Failed to attach PCI devices to instance on the Quenlor API"
                                             : "Failed to detach PCI devices to instance on the Quenlor API",
                       .passFieldErrors = false});
  if (cerr) return {{}, cerr};
  // The drive flag stays at its default, so a PCI change does not clear the row's CD-ROM image.
  return StoreAnswer(ctx_, s, res);
}

base::Result<Instance> InstanceDevicesCtrl::AttachPCIDevicesToInstance(uint32_t instanceID,
                                                                       std::optional<uint32_t> rgID,
                                                                       std::string_view role,
                                                                       const InstancePCIDeviceOpts& opts) {
  // True selects POST and the attach codes.
  return changePCI(true, instanceID, rgID, role, opts);
}

base::Result<Instance> InstanceDevicesCtrl::DetachPCIDevicesFromInstance(uint32_t instanceID,
                                                                         std::optional<uint32_t> rgID,
                                                                         std::string_view role,
                                                                         const InstancePCIDeviceOpts& opts) {
  // False selects DELETE on the same path, with the IDs still sent in the body.
  return changePCI(false, instanceID, rgID, role, opts);
}

}  // namespace models
