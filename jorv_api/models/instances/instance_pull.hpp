// The pieces of the instance mirror's writes that the pull, creation and the device operations
// share: how a controller VM record fills a row, and how its devices and interfaces are stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "db/resource_groups/plt_dev.hpp"
#include "models/instances/instances.hpp"

namespace models {

// The local IDs of the rows that a controller VM record names (its images, flavor and node, the
// networks of its interfaces), found by the controller's IDs within the VM's cluster: one read
// per look-up, or, after Load(), in the cluster's rows read once (a pull asks thousands of times).
class InstanceRefs {
 public:
  InstanceRefs(db::Handle& h, uint32_t clusterID) : h_(h), clusterID_(clusterID) {}
  utils::Error Load();
  std::optional<uint32_t> Image(uint32_t quenlorID);
  std::optional<uint32_t> Flavor(uint32_t quenlorID);
  std::optional<uint32_t> Node(const std::string& quenlorID);
  std::optional<uint32_t> Network(uint32_t quenlorID);

 private:
  db::Handle& h_;
  uint32_t clusterID_;
  bool loaded_ = false;
  std::unordered_map<uint32_t, uint32_t> images_, flavors_, networks_;
  std::unordered_map<std::string, uint32_t> nodes_;
};

// Copies the controller's record into the row for group `rg` (local IDs looked up by the
// group's cluster). Fields the controller left out keep their stored values; `known` says the
// row is an existing VM the pull follows (its CD-ROM image is then cleared when none is sent).
void FillInstanceRow(InstanceRefs& refs, db::Instance& row, const QuenlorInstance& vm, const db::ResourceGroup& rg,
                     bool known);
void FillInstanceRow(app::Context& ctx, db::Instance& row, const QuenlorInstance& vm, const db::ResourceGroup& rg,
                     bool known);

// The PCI and platform device rows whose owner marks VM records are written to: those one VM
// record can name (ForVM), or a whole cluster's (ForCluster). Kept as written.
class InstanceDeviceRows {
 public:
  static base::Result<InstanceDeviceRows> ForCluster(db::Handle& h, uint32_t clusterID);
  static InstanceDeviceRows ForVM(db::Handle& h, const db::Instance& row, const QuenlorInstance& vm);
  // Marks the record's devices (found in the row's group) as the row's and frees the row's other
  // devices. Only the owner column is written, and only where it changes.
  void Store(app::Context& ctx, const db::Instance& row, const QuenlorInstance& vm);

  template <class D>
  struct Rows {
    std::vector<D> rows;
    std::map<std::pair<uint32_t, uint32_t>, size_t> byGroup;      // (group, controller ID): the last
    std::unordered_map<uint32_t, std::vector<size_t>> byVM;  // may hold rows since given to another
    void Add(D d);
  };

 private:
  Rows<db::PciDev> pci_;
  Rows<db::PltDev> plt_;
};

// Stores every interface of the record against `stored`, the VM's live interface rows (kept as
// written): a changed row gets its changed columns, rows the record lacks are removed, and new
// ones are added to `stored` with ID 0 for the caller to insert.
void StoreInterfaces(app::Context& ctx, InstanceRefs& refs, uint32_t clusterID, uint32_t instanceID,
                     const std::vector<InstanceInterface>& ifaces, std::vector<db::InstanceInterface>& stored);

// The same for one VM, reading its rows: devices and interfaces.
void StoreInstanceDevices(app::Context& ctx, const db::Instance& row, const QuenlorInstance& vm);
void StoreInstanceInterfaces(app::Context& ctx, uint32_t clusterID, uint32_t instanceID,
                             const std::vector<InstanceInterface>& ifaces);

// A read that found no row answers `refusal`; one that failed otherwise is a 500 with its error.
// Either way the error is logged.
utils::Error MissingRow(app::Context& ctx, const utils::Error& err, utils::Error refusal);

// How an instance operation answers a failed controller call made with SendToController and
// the given `undecodable` text: the controller's refusal (422) as it is, `notErrorBody` for an
// error answer that is no error body, and `noAnswer` when no answer came at all.
utils::Error MapControllerFailure(const utils::Error& err, std::string_view undecodable, utils::Error noAnswer,
                                  utils::Error notErrorBody);
// True when the failure of such a call is that no answer came.
bool NoControllerAnswer(const utils::Error& err, std::string_view undecodable);

}  // namespace models
