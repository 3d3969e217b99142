/*
 * Serves stored PCI devices and refreshes them from each cluster's controller. Reads turn database
 * rows into served records; the cluster lists answer a failed read with an empty list, while the
 * lookups by vendor, type, model and node answer it with a 404. The pull copies the controller's
 * items onto rows and uses InstanceOfControllerVM to turn the controller's VM text into a stored
 * instance and its group.
 */
#include "models/resource_groups/pci_devs.hpp"

#include <charconv>

#include "peer/controller_call.hpp"
#include "db/instances/instance.hpp"

namespace models {

// Filled by position, so the order must follow the member order of PCIDev. Two swapped text fields
// would still compile.
PCIDev SerializePciDev(const db::PciDev& r) {
  return PCIDev{r.ID, r.ResourceGroupID, r.ClusterID, r.QuenlorID, r.Vendor, r.PCIModel,
                r.Type, r.PCIAddr, r.Node, r.State, r.VM};
}

std::vector<PCIDev> SerializePciDevs(const std::vector<db::PciDev>& rows) {
  std::vector<PCIDev> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(SerializePciDev(r));
  return out;
}

std::optional<std::pair<uint32_t, std::optional<uint32_t>>> InstanceOfControllerVM(app::Context& ctx,
                                                                                  uint32_t clusterID,
                                                                                  const std::string& vm) {
  uint32_t qid = 0;
  auto [end, ec] = std::from_chars(vm.data(), vm.data() + vm.size(), qid);
  // The whole text must be a number that fits 32 bits: "12" gives 12, while "", "12a", "-1" and
  // "4294967296" give no instance.
  if (vm.empty() || ec != std::errc() || end != vm.data() + vm.size()) return std::nullopt;
  auto [inst, err] = db::GetInstanceByClusterAndQuenlorID(ctx.DB(), clusterID, qid);
  if (err) {
    if (db::ReadFailed(err)) ctx.Log().Error(err);
    return std::nullopt;
  }
  std::optional<uint32_t> rg;
  // A group ID of 0 on the instance means no group and is passed on as an empty optional, not as
  // group 0.
  if (inst.ResourceGroupID) rg = inst.ResourceGroupID;
  return std::make_pair(inst.ID, rg);
}

std::vector<PCIDev> PciDevCtrl::GetClusterPciDevs(uint32_t clusterID) {
  auto [rows, err] = db::GetPCIDevsByClusterID(ctx_.DB(), clusterID);
  if (err) return {};
  return SerializePciDevs(rows);
}

std::vector<PCIDev> PciDevCtrl::GetClusterPCIdevs(uint32_t clusterID, const std::string& state) {
  if (state.empty()) return GetClusterPciDevs(clusterID);
  auto [rows, err] = db::GetPCIDevsByClusterIDAndState(ctx_.DB(), clusterID, state);
  if (err) return {};
  return SerializePciDevs(rows);
}

base::Result<PCIDev> PciDevCtrl::GetPciDev(const std::string& vendor, const std::string& type,
                                           const std::string& model, const std::string& node) {
  auto [row, err] = db::GetPCIDevByVendorAndTypeAndPCIModelAndNode(ctx_.DB(), vendor, type, model, node);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::NewError(10128101, "PCI Device not found.").WithStatus(404)};
  }
  return {SerializePciDev(row), {}};
}

base::Result<std::vector<PCIDev>> PciDevCtrl::GetPciDevs(const std::string& vendor, const std::string& type,
                                                         const std::string& model, const std::string& node) {
  auto [rows, err] = db::GetPCIDevsByVendorAndTypeAndPCIModelAndNode(ctx_.DB(), vendor, type, model, node);
  // Finding no match is not an error here and gives an empty list; GetPciDev answers the same case
  // with a 404.
  if (err && db::ReadFailed(err)) {
    ctx_.Log().Error(err);
    return {{}, errors::NewError(10128101, "PCI Device not found.").WithStatus(404)};
  }
  return {SerializePciDevs(rows), {}};
}

void UpdatePCIDevsForCluster(app::Context& ctx, const db::Cluster& cluster) {
  peer::PullOps<db::PciDev, QuenlorPciDev> ops;
  ops.id = [](const QuenlorPciDev& d) { return d.ID; };
  ops.fill = [&ctx](db::PciDev& row, const db::Cluster& cl, const QuenlorPciDev& d) {
    row.QuenlorID = d.ID;
    row.ClusterID = cl.ID;
    row.Vendor = d.Vendor;
    row.PCIModel = d.Model;
    row.Type = d.Type;
    row.PCIAddr = d.PCIAddr;
    row.Node = d.Node;
    row.State = d.State;
    // Both are cleared before the lookup, so a device whose VM text names no stored instance
    // doesn't keep an old VM and group.
    row.ResourceGroupID.reset();
    row.VM.reset();
    if (auto inst = InstanceOfControllerVM(ctx, cl.ID, d.VM)) {
      row.VM = inst->first;
      row.ResourceGroupID = inst->second;
    }
  };
  peer::Pull(ctx, cluster,
       {.path = "api/pcidevs",
        .disabledLog = "cannot retrieve pci devs, cluster is disabled",
        .fetchFailureLog = "Failed to retrieve cluster's pci devs from port:",
        .failedLog = "failed to retrieve pci devs from API"},
       ops);
}

}  // namespace models
