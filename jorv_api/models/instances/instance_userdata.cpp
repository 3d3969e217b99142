/*
 * Reads and edits the cloud-init data of one VM and adds or removes its interfaces. CheckInstance
 * comes first in each operation and yields the instance and its cluster, or the refusal to return.
 * A change then goes to the controller through CallForInstance, and the database is touched only
 * once that call has succeeded. Requests name networks and interfaces by row ID, while the
 * controller is given their QuenlorID, so each such operation first loads the row to translate one
 * into the other.
 */
#include "models/instances/instance_userdata.hpp"

#include <nlohmann/json.hpp>

#include "db/instances/instance_interface.hpp"
#include "db/resource_groups/network.hpp"
#include "models/instance_ops/instance_checks.hpp"
#include "errors/errors.hpp"
#include "json/jsonfields.hpp"

namespace models {

namespace {


// These operations read the cluster by the instance's own cluster and never load its group.
constexpr InstanceCheckCodes Codes(int64_t notFound, int64_t otherGroup, int64_t noAccess, int64_t clusterMissing,
                                   int64_t notEnabled) {
  // The values are positional and the five parameters share one type, so two swapped arguments
  // would compile and give clients the wrong code. The fixed 0 and true are the same for all four
  // operations below.
  return {notFound, otherGroup, 0, noAccess, clusterMissing, notEnabled, true};
}
constexpr InstanceCheckCodes kGet = Codes(10109301, 10109305, 10109302, 10109303, 10109304);
// The second code is out of sequence because 10109310 and 10109311 belong to the controller call
// in EditInstanceUserData.
constexpr InstanceCheckCodes kEdit = Codes(10109306, 10109312, 10109307, 10109308, 10109309);
constexpr InstanceCheckCodes kAdd = Codes(10109327, 10109328, 10109329, 10109330, 10109331);
constexpr InstanceCheckCodes kRemove = Codes(10109337, 10109338, 10109339, 10109340, 10109341);

}  // namespace

// Answers from the stored row alone, with no lock and no controller call, so the caller sees what
// the last pull or edit wrote.
base::Result<CloudInitOpts> InstanceUserDataCtrl::GetInstanceUserData(uint32_t instanceID,
                                                                      std::optional<uint32_t> rgID,
                                                                      std::string_view role) {
  auto [s, err] = CheckInstance(ctx_, instanceID, rgID, role, kGet);
  if (err) return {{}, err};
  if (!s.inst.HasCloudinit) return {{}, errors::Refuse(404, 10109404, "Instance has no cloud init.")};
  return {CloudInitOpts{s.inst.UserData, s.inst.MetaData, s.inst.RebootInstance}, {}};
}

base::Result<base::Empty> InstanceUserDataCtrl::EditInstanceUserData(uint32_t instanceID,
                                                                     std::optional<uint32_t> rgID,
                                                                     std::string_view role, const CloudInitOpts& data) {
  auto [s, err] = CheckInstance(ctx_, instanceID, rgID, role, kEdit);
  if (err) return {{}, err};
  // Refused before the lock is taken, so the controller is not asked to change a VM without
  // cloud-init.
  if (!s.inst.HasCloudinit) {
    ctx_.Log().Error("Instance has no cloud init.");
    return {{}, errors::Refuse(404, 10109405, "Instance has no cloud init.")};
  }
  // Held until the function returns, so a pull cannot slip in between the controller's answer and
  // the column write below.
  peer::InstancesLock lock(s.cluster.ID);
  auto [res, cerr] = CallForInstance(ctx_, s,
                                     {.method = "PUT",
                                      .path = InstancePath(s.inst, "/user_data"),
                                      .body = json::Dump(data),
                                      .failureLead = "Failed to update user data of instance ",
                                      .noConnectionCode = 10109310,
                                      .undecodableCode = 10109311,
                                      .undecodable = "Failed to update instance's user data",
                                      .passFieldErrors = false});
  if (cerr) return {{}, cerr};
  // s.inst was read before the lock, so its other fields may be older than the row is by now.
  // Naming the three columns in the write keeps those older values out of the database.
  s.inst.UserData = data.Userdata;
  s.inst.MetaData = data.Metadata;
  s.inst.RebootInstance = data.RebootInstance;
  // Only the three columns: the rest of the row is the pull's.
  if (auto serr = db::updateFields(ctx_.DB(), s.inst, "instance", {"UserData", "MetaData", "RebootInstance"}))
    ctx_.Log().Error(serr);
  // A failed write is logged but still answered as success, since the controller has already taken
  // the change. FillInstanceRow sets the same three columns again when a pulled record carries
  // cloud-init data.
  return {{}, {}};
}

base::Result<InstanceInterface> InstanceUserDataCtrl::AddInstanceInterface(uint32_t instanceID,
                                                                           std::optional<uint32_t> rgID,
                                                                           std::string_view role, uint32_t networkID) {
  auto [s, err] = CheckInstance(ctx_, instanceID, rgID, role, kAdd);
  if (err) return {{}, err};
  auto& h = ctx_.DB();
  // The lookup is bound to the instance's cluster, so the ID of a network in another cluster is
  // answered as not found.
  auto [net, nerr] = db::GetNetworkByClusterIDAndID(h, s.cluster.ID, networkID);
  if (nerr) {
    ctx_.Log().Error(nerr);
    return {{}, errors::Refuse(404, 10109332, "Network not found.")};
  }
  peer::InstancesLock lock(s.cluster.ID);
  // The body carries the controller's ID and the failure text the row's: for a network row with ID
  // 3 and QuenlorID 51, the body is {"network_id":51} and the message names 3.
  auto [res, cerr] = CallForInstance(ctx_, s,
                                     {.method = "POST",
                                      .path = InstancePath(s.inst, "/interfaces"),
                                      .body = nlohmann::ordered_json{{"network_id", net.QuenlorID}}.dump(),
                                      .failureLead = "Failed to add network " + std::to_string(net.ID) +
                                                     " to instance ",
                                      .noConnectionCode = 10109333,
                                      .undecodableCode = 10109334,
                                      .undecodable = "Failed to add instance network."});
  if (cerr) return {{}, cerr};
  InstanceInterface iface;
  std::string why;
  // An answer that does not decode gives the same code as the call's own undecodable case, and no
  // row is written.
  if (!json::Decode(res.Body, iface, &why)) {
    ctx_.Log().Error(why);
    return {{}, errors::Refuse(500, 10109334, "Failed to add instance network.")};
  }
  // This returns nothing and only logs its errors. The read that follows therefore both reveals a
  // row that was not stored and supplies the stored row for the answer.
  updateInstanceInterfaceOnDB(ctx_, s.cluster.ID, s.inst.ID, iface);
  auto [row, rerr] = db::GetInstanceInterfaceByInstanceIDAndQuenlorID(h, s.inst.ID, iface.ID);
  // The status is forced to 500 because a row absent at this point is a failure on the server's
  // side, not something the client named wrongly.
  if (rerr) return {{}, rerr.WithStatus(500)};
  return {initializeInstanceInterfaceFromDB(ctx_, row), {}};
}

base::Result<base::Empty> InstanceUserDataCtrl::RemoveInstanceInterface(uint32_t instanceID,
                                                                        std::optional<uint32_t> rgID,
                                                                        std::string_view role, uint32_t interfaceID) {
  auto [s, err] = CheckInstance(ctx_, instanceID, rgID, role, kRemove);
  if (err) return {{}, err};
  auto& h = ctx_.DB();
  // Matching on the instance as well keeps a caller from removing another VM's interface through
  // this one.
  auto [iface, ierr] = db::GetInstanceInterfaceByIDAndInstanceID(h, interfaceID, s.inst.ID);
  if (ierr) {
    ctx_.Log().Error(ierr);
    return {{}, errors::Refuse(404, 10109342, "Network Interface not found.")};
  }
  peer::InstancesLock lock(s.cluster.ID);
  auto [res, cerr] = CallForInstance(ctx_, s,
                                     {.method = "DELETE",
                                      .path = InstancePath(s.inst, "/interfaces/" + std::to_string(iface.QuenlorID)),
                                      .failureLead = "Failed to remove interface " + std::to_string(iface.ID) +
                                                     " of instance ",
                                      .noConnectionCode = 10109343,
                                      .undecodableCode = 10109344,
                                      .undecodable = "Failed to remove instance interface.",
                                      .passFieldErrors = false});
  if (cerr) return {{}, cerr};
  // The row goes only after the controller has removed the interface. If this write fails, the row
  // stays until StoreInterfaces finds it absent from the controller's list and deletes it.
  if (auto derr = db::softDeleteRow(h, iface, "instance interface")) ctx_.Log().Error(derr);
  return {{}, {}};
}

}  // namespace models
