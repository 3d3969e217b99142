// The served VM: its record and its JSON text, and how it is built from the mirror's rows (the
// parts read from other tables are the list writer's, see instance_list.hpp). The served record
// is always built from the database, never passed through from a controller.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "db/instances/instance.hpp"
#include "db/instances/instance_interface.hpp"
#include "db/resource_groups/network.hpp"
#include "json/jsonfields.hpp"
#include "models/resource_groups/pci_devs.hpp"
#include "models/resource_groups/plt_devs.hpp"
#include "models/storage/images.hpp"
#include "models/storage/vdisks.hpp"

namespace models {

// The cloud-init data of a VM: the body of the controller's user-data call and of the user-data
// routes.
struct CloudInitOpts {
  std::string Userdata;
  std::string Metadata;
  bool RebootInstance = false;

  template <class V>
  void Fields(V& v) {
    v("Userdata", Userdata, {.json = "userdata"});
    v("Metadata", Metadata, {.json = "metadata"});
    v("RebootInstance", RebootInstance, {.json = "reboot_instance"});
  }
};

// One network interface of a VM: served (local IDs), sent in a create request and received from
// a controller (the controller's interface and network IDs).
struct InstanceInterface {
  uint32_t ID = 0;
  std::string Name;
  std::string NetworkName;
  bool IsHidden = false;
  uint32_t NetworkID = 0;
  std::string IP;
  std::string AssociatedIP;
  std::string MAC;
  bool CanBeAssociated = false;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Name", Name, {.json = "name"});
    v("NetworkName", NetworkName, {.json = "network_name"});
    v("IsHidden", IsHidden, {.json = "is_hidden"});
    v("NetworkID", NetworkID, {.json = "network_id"});
    v("IP", IP, {.json = "ip"});
    v("AssociatedIP", AssociatedIP, {.json = "associated_ip"});
    v("MAC", MAC, {.json = "mac"});
    v("CanBeAssociated", CanBeAssociated, {.json = "can_be_associated"});
  }
};

// The served VM. Written with InstanceJSON / AppendInstanceJSON, which leave out the keys the
// record marks absent ("image", empty "vdisks", and the optional fields that hold nothing).
struct Instance {
  std::string Name;
  uint32_t ID = 0;
  uint32_t QuenlorID = 0;
  std::string UUID;
  uint32_t ResourceGroupID = 0;
  nlohmann::ordered_json ResourceGroup;  // the served group; the empty record when unreadable
  std::string DomainName;
  std::string DomainID;
  uint32_t FlavorID = 0;
  uint32_t Node = 0;
  std::string State;
  std::string Owner;
  std::string VMStatus;
  int64_t VMMemory = 0;
  int64_t VMCPUs = 0;
  int64_t RootDiskInGB = 0;
  int64_t ExtraDisk1InGB = 0;
  int64_t ExtraDisk2InGB = 0;
  int64_t MemoryMB = 0;
  int64_t VCPUs = 0;
  std::string Hostname;
  std::optional<models::Image> Image;
  std::vector<VDisk> VDisks;
  std::optional<std::vector<InstanceInterface>> Networks;
  std::optional<std::vector<PCIDev>> PCIDevs;
  std::optional<std::vector<PltDev>> PLTDevs;
  bool IsStorageOptimized = false;
  std::optional<std::string> ClusterTypeID;
  std::optional<bool> IsLeader;
  std::optional<std::string> SwarmNodeRole;
  std::optional<std::string> AdminUILink;
  std::optional<uint32_t> CDROMImageID;
  std::optional<bool> BootFromCDROM;
  std::string DiskFormat;
  std::string OSDistro;
  std::string OSVersion;
  std::string Architecture;
  bool HasCloudinit = false;
  int64_t MinDiskGB = 0;
  int64_t MinRAMGB = 0;
  std::string VMType;
  std::string StorageOptimizedState;
  std::optional<uint32_t> GeneralStorageProviderID;
  bool FactoryResetEnabled = false;
  CloudInitOpts CloudInit;
};

// The served record as JSON text (keys in the record's order; the memory size under
// "memor=memory_mb").
void AppendInstanceJSON(std::string& out, const Instance& inst);
// The same with the served group given as its JSON text (`inst.ResourceGroup` is not read): a
// list writes each group's record once, not once per VM.
void AppendInstanceJSON(std::string& out, const Instance& inst, std::string_view groupJSON);
std::string InstanceJSON(const Instance& inst);
nlohmann::ordered_json InstanceToOJson(const Instance& inst);

// ---- conversions (never fail: a lookup that fails leaves its part empty) ----

// The served record of one VM row, built from the mirror.
Instance initializeInstanceFromDB(app::Context& ctx, const db::Instance& row);

// The served interface of one interface row.
InstanceInterface initializeInstanceInterfaceFromDB(app::Context& ctx, const db::InstanceInterface& row);
// The same, given the row's network as found among the row's cluster's networks (`ofCluster`)
// and by ID alone (`byID`), either absent. A row handed over (moved) has its texts moved.
InstanceInterface ServeInterface(db::InstanceInterface row, const db::Network* ofCluster, const db::Network* byID);
// The served record's fields that come from the VM's own row (the parts read from other tables
// are left empty). A row handed over (moved) has its texts moved into the record.
Instance ServedFields(db::Instance row);

// ---- pieces of the served text, shared with the list writer ----

// The keys of a served VM that come from the rows of other tables, in their place after
// "hostname".
void AppendInstanceParts(std::string& out, const std::optional<Image>& image, const std::vector<VDisk>& vdisks,
                         const std::optional<std::vector<InstanceInterface>>& networks,
                         const std::optional<std::vector<PCIDev>>& pcis,
                         const std::optional<std::vector<PltDev>>& plts);

// The served group with every field empty, for a VM whose group cannot be served.
const nlohmann::ordered_json& EmptyResourceGroup(app::Context& ctx);

namespace served_json {

// The keys are plain ASCII words, written as they are (not escaped): `,"key":` at once.
template <size_t N>
void KeyName(std::string& out, const char (&key)[N]) {
  char k[N + 3];
  k[0] = ',', k[1] = '"';
  std::memcpy(k + 2, key, N - 1);
  k[N + 1] = '"', k[N + 2] = ':';
  out.append(k, sizeof k);
}

template <size_t N, class T>
void Key(std::string& out, const char (&key)[N], const T& v) {
  KeyName(out, key);
  json::detail::AppendValue(out, v);
}

template <size_t N, class T>
void KeyIfSet(std::string& out, const char (&key)[N], const std::optional<T>& v) {
  if (v) Key(out, key, *v);
}

}  // namespace served_json

}  // namespace models
