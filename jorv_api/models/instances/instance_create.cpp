// Creation of a VM in a resource group: every local ID of the request turned into the cluster's
// own, the controller's creation call, and the returned VM stored in the mirror, all under the
// cluster's instance lock so that a pull cannot insert the new VM a second time.
#include <algorithm>
#include <string>

#include "models/clusters/clusters.hpp"
#include "peer/controller_call.hpp"
#include "db/storage/flavor.hpp"
#include "db/storage/image.hpp"
#include "db/resource_groups/network.hpp"
#include "db/clusters/node.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "db/resource_groups/plt_dev.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/instances/instance_pull.hpp"
#include "models/instances/instances.hpp"

namespace models {

namespace {

using OJson = nlohmann::ordered_json;

constexpr auto Missing = &MissingRow;

// The root disk and snapshot entries are sent even when empty, while the other three appear only
// when named. With just RootDisk "ds1" set, the result has two keys, and snapshot_datastore is an
// empty string.
OJson Datastores(const VDisksByDatastore& d) {
  OJson o;
  o["root_disk"] = d.RootDisk;
  o["snapshot_datastore"] = d.SnapshotDatastore;
  if (!d.ExtraDisk1.empty()) o["extra_disk_1"] = d.ExtraDisk1;
  if (!d.ExtraDisk2.empty()) o["extra_disk_2"] = d.ExtraDisk2;
  if (!d.CDROM.empty()) o["cdrom"] = d.CDROM;
  return o;
}

// Goes through text so that the interface's own field list decides the JSON names. Parsing into
// the ordered type keeps the fields in the order they were written.
OJson AsOJson(const InstanceInterface& f) {
  std::string text;
  json::detail::AppendValue(text, f);
  return OJson::parse(text);
}

OJson CloudInit(const CloudInitOpts& c) {
  return OJson{{"userdata", c.Userdata}, {"metadata", c.Metadata}, {"reboot_instance", c.RebootInstance}};
}

// The outgoing body for the log: the cloud-init data can carry passwords and keys.
std::string LoggedBody(OJson body) {
  // The body is taken by value, so the masking changes the logged copy and not what is sent.
  if (body.contains("cloudinit")) {
    // An empty value stays empty in the log, which still shows whether any data was supplied.
    body["cloudinit"]["userdata"] = body["cloudinit"]["userdata"].get<std::string>().empty() ? "" : "<hidden>";
    body["cloudinit"]["metadata"] = body["cloudinit"]["metadata"].get<std::string>().empty() ? "" : "<hidden>";
  }
  // Invalid UTF-8 is replaced in the output; with the library's default handler, dump would throw
  // on it. The request body is dumped in the same way.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Lays out the body with a default for each key, in a fixed order. Later assignments replace
// values in place, so filling in image_id last does not move it. Keys that are missing here, such
// as cloudinit, are appended when set.
nlohmann::ordered_json InstanceCreateBody(const std::string& name, nlohmann::ordered_json datastores,
                                          uint32_t rgQuenlorID, const std::string& hostname) {
  OJson body;
  body["name"] = name;
  body["image_id"] = nullptr;
  body["flavor_id"] = nullptr;
  body["datastores"] = std::move(datastores);
  body["networks"] = OJson::array();
  body["pcidev_ids"] = nullptr;
  body["pltdev_ids"] = nullptr;
  body["root_disk_gb"] = 0;
  body["extra_disk_1_gb"] = nullptr;
  body["extra_disk_2_gb"] = nullptr;
  body["memory_mb"] = 0;
  body["vcpus"] = 0;
  body["resource_group_id"] = rgQuenlorID;
  body["node_id"] = "";
  body["hostname"] = hostname;
  return body;
}

// Resolves the request's IDs before the controller is called, so an unknown flavor, network,
// device, image or node is refused with nothing created.
base::Result<Instance> instanceCtrl::CreateInstanceOnResourceGroup(uint32_t rgID, const CreateInstanceOpts& opts,
                                                                   std::string_view role) {
  auto& log = ctx_.Log();
  auto& h = ctx_.DB();
  auto [rg, rgErr] = db::GetResourceGroup(h, rgID);
  if (rgErr) return {{}, Missing(ctx_, rgErr, errors::Refuse(404, 10109125, "Resource Group not found."))};
  if (auto [ok, aerr] = CheckInstanceAccess(ctx_, role, rg.ID, 10109126); aerr) return {{}, aerr};
  auto [cluster, cerr] = db::GetCluster(h, rg.ClusterID);
  if (cerr) return {{}, Missing(ctx_, cerr, errors::Refuse(404, 10109127, "Cluster not found."))};

  peer::InstancesLock held(cluster.ID);
  if (cluster.State() != db::ClusterStatus::Enabled) {
    log.Error("Cluster is not connected.");
    return {{}, errors::Refuse(500, 10109128, "Cluster is not connected.")};
  }

  OJson body = InstanceCreateBody(opts.Name, Datastores(opts.Datastores), rg.QuenlorID, opts.Hostname);

  // A flavor takes the place of the sizes: a request with both a flavor and MemoryMB 4096 still
  // sends memory_mb 0, and the extra disk sizes stay null.
  if (opts.FlavorID) {
    auto [fl, ferr] = db::GetFlavorByClusterIDAndID(h, cluster.ID, *opts.FlavorID);
    if (ferr) return {{}, Missing(ctx_, ferr, errors::Refuse(404, 10109229, "Flavor not found."))};
    body["flavor_id"] = fl.QuenlorID;
  } else {
    // One zero is enough to refuse. 20 GB and 2 VCPUs with MemoryMB 0 gives the 400.
    if (opts.RootDiskInGB == 0 || opts.MemoryMB == 0 || opts.VCPUs == 0) {
      log.Error("Instance missing components.");
      // Missing sizes are the request's fault.
      return {{},
              errors::Refuse(400, 10109323, "When flavor is not given RootDiskInGB, MemoryMB and VCPUs should be provided.")};
    }
    body["root_disk_gb"] = opts.RootDiskInGB;
    body["memory_mb"] = opts.MemoryMB;
    body["vcpus"] = opts.VCPUs;
    if (opts.ExtraDisk1InGB) body["extra_disk_1_gb"] = *opts.ExtraDisk1InGB;
    if (opts.ExtraDisk2InGB) body["extra_disk_2_gb"] = *opts.ExtraDisk2InGB;
  }

  for (size_t i = 0; i < opts.Networks.size(); ++i) {
    InstanceInterface f = opts.Networks[i];
    // Names follow the position in the list and overwrite any name in the request: the third
    // network becomes eth2. Reordering the list therefore renames the interfaces.
    f.Name = "eth" + std::to_string(i);
    auto [net, nerr] = db::GetNetworkByID(h, f.NetworkID);
    if (nerr) return {{}, Missing(ctx_, nerr, errors::Refuse(404, 10109296, "Network not found."))};
    // Network IDs are the controller's own per cluster: another cluster's would name a
    // different network there.
    if (net.ClusterID != cluster.ID) {
      log.Error("Network ", net.ID, " is not of cluster ", cluster.ID);
      return {{}, errors::Refuse(404, 10109296, "Network not found.")};
    }
    // The local ID is replaced in the copy f, after the cluster check has used the row; opts keeps
    // the caller's value.
    f.NetworkID = net.QuenlorID;
    body["networks"].push_back(AsOJson(f));
  }
  // An empty list leaves pcidev_ids null instead of sending an empty array. The platform devices
  // below follow the same rule.
  if (!opts.PCIDevIDs.empty()) {
    OJson ids = OJson::array();
    for (uint32_t id : opts.PCIDevIDs) {
      // The lookup includes the cluster, so a device of another cluster is simply not found.
      // Networks are read by ID alone and need the explicit comparison above.
      auto [dev, derr] = db::GetPCIDevByClusterIDAndID(h, cluster.ID, id);
      if (derr) return {{}, Missing(ctx_, derr, errors::Refuse(404, 10109317, "PCI device not found."))};
      ids.push_back(dev.QuenlorID);
    }
    body["pcidev_ids"] = std::move(ids);
  }
  if (!opts.PLTDevIDs.empty()) {
    OJson ids = OJson::array();
    for (uint32_t id : opts.PLTDevIDs) {
      auto [dev, derr] = db::GetPLTDevByClusterIDAndID(h, cluster.ID, id);
      if (derr) return {{}, Missing(ctx_, derr, errors::Refuse(404, 10109407, "Platform device not found."))};
      ids.push_back(dev.QuenlorID);
    }
    body["pltdev_ids"] = std::move(ids);
  }
  if (opts.ImageID) {
    auto [img, ierr] = db::GetImageByIDAndClusterID(h, *opts.ImageID, cluster.ID);
    if (ierr) return {{}, Missing(ctx_, ierr, errors::Refuse(404, 10109318, "Image not found."))};
    body["image_id"] = img.QuenlorID;
  }
  if (opts.NodeID) {
    auto [node, nerr] = db::GetNodeByClusterIDAndID(h, cluster.ID, *opts.NodeID);
    if (nerr) return {{}, Missing(ctx_, nerr, errors::Refuse(404, 10109319, "Node not found."))};
    body["node_id"] = node.QuenlorID;
  }
  if (opts.CDROMImageID) {
    auto [img, ierr] = db::GetImageByIDAndClusterID(h, *opts.CDROMImageID, cluster.ID);
    if (ierr) return {{}, Missing(ctx_, ierr, errors::Refuse(404, 10109320, "CD ROM Image not found."))};
    body["cd_rom_image_id"] = img.QuenlorID;
  }
  // Absent and false are treated alike: the key is left out, and it is sent only as true.
  if (opts.BootFromCDROM.value_or(false)) body["boot_from_cd_rom"] = true;
  if (opts.EnableFactoryReset.value_or(false)) body["enable_factory_reset"] = true;
  body["cloudinit"] = CloudInit(opts.CloudInit);

  log.Info("Creating instance on cluster with body: ", LoggedBody(body));
  static constexpr std::string_view kUndecodable = "Failed to create instance from cluster.";
  auto [res, serr] = peer::SendToController(
      ctx_, cluster,
      {.method = "POST", .path = "api/instances",
       .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
       .failureLog = "Failed to create instance on cluster using port:", .undecodable = kUndecodable});
  if (serr) {
    auto err = MapControllerFailure(serr, kUndecodable, errors::Refuse(500, 10109129, "Cannot connect to Cluster."),
                                    errors::Refuse(500, 10109130, "Failed to create instance from cluster."));
    // Error messages from the controller may span lines. The error is rebuilt with its codes and
    // status unchanged and each newline turned into a space, so "no space\non node" reads "no
    // space on node".
    if (const auto* ej = errors::AsJson(err)) {
      std::string msg = ej->Message;
      std::replace(msg.begin(), msg.end(), '\n', ' ');
      err = errors::NewError(ej->Errors, ej->ErrorCode, base::Error(msg)).WithStatus(err.Status());
    }
    return {{}, err};
  }
  auto [vm, derr] = peer::DecodeAnswer<QuenlorInstance>(res);
  // The controller has accepted the creation by this point. This failure means the VM could not be
  // recorded from the answer, not that it was refused.
  if (derr) {
    log.Error(derr);
    return {{}, errors::Refuse(500, 10109321, "Failed to add instance on cluster.")};
  }
  // The empty row says that there is no existing record to update, so the VM is stored as a new
  // one. The lock taken above is still held here.
  auto [row, werr] = updateInstanceOnDB(ctx_, db::Instance{}, vm, rg);
  if (werr) return {{}, errors::Refuse(500, 10109230, "Cannot add instance on db.")};
  return {initializeInstanceFromDB(ctx_, row), {}};
}

}  // namespace models
