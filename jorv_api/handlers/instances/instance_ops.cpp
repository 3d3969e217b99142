// The routes of the day-two operations on one instance: public IPs, resize, migration, CD-ROM
// and PCI devices, rename, cloud-init data and interfaces, and the external DHCP refresh.
#include <charconv>

#include "handlers/instances/console.hpp"
#include "handlers/handler.hpp"
#include "models/instances/dhcp_refresh.hpp"
#include "models/instances/instance_devices.hpp"
#include "models/instances/instance_ips.hpp"
#include "models/instance_ops/instance_migrate.hpp"
#include "models/instance_ops/instance_rename.hpp"
#include "models/instance_ops/instance_resize.hpp"
#include "models/instances/instance_userdata.hpp"
#include "app/mode.hpp"

namespace handlers {

namespace {

// Shared by the routes here; the numeric code passed along with the text is what tells them apart.
constexpr const char* kBadRG = "Provided Resource Group ID is invalid.";
constexpr const char* kBadInstance = "Provided Instance ID is invalid.";

// The served VM of an operation, or its failure.
Answer ReplyInstance(const app::Context& ctx, const base::Result<models::Instance>& res) {
  // The error is tested first, since the value means something only when the operation succeeded.
  if (res.err) return Fail(ctx, res.err);
  return Answer::JSON(200, models::InstanceJSON(res.value));
}

// The path's resource group when the route has one; the failure is the handler's answer.
struct Scope {
  // Empty on the global routes. Callers must look at `failed` before using the ids: after a
  // failure `instance` may still be its initial 0.
  std::optional<uint32_t> rg;
  uint32_t instance = 0;
  std::optional<Answer> failed;
};
// Reads the group before the instance, so when both are bad the group's code is answered. With
// scoped false the group is not read and rgCode goes unused, which is why global routes pass 0 for
// it. The two names default to "rg_id" and "instance_id"; routes whose paths use other names must
// pass their own, as the group forms of the user-data routes do with "rg" and "id".
Scope ReadScope(app::Context& ctx, const web::Request& r, bool scoped, int64_t rgCode, int64_t instCode,
                const char* rgName = "rg_id", const char* instName = "instance_id") {
  Scope s;
  if (scoped) {
    auto rg = PathID(ctx, r, rgName, rgCode, kBadRG);
    if (!rg.ok()) {
      s.failed = Fail(ctx, rg.err);
      return s;
    }
    s.rg = rg.value;
  }
  auto inst = PathID(ctx, r, instName, instCode, kBadInstance);
  if (!inst.ok()) {
    s.failed = Fail(ctx, inst.err);
    return s;
  }
  s.instance = inst.value;
  return s;
}

// ---- public IPs ----

// A path address: present and an IPv4 address (nothing else reaches an EC2 filter).
base::Result<std::string> PathAddress(const app::Context& ctx, const web::Request& r, const char* name, int64_t code,
                                      const char* message) {
  auto v = r.Var(name);
  // The order of the tests matters: a missing variable must be caught before it is dereferenced.
  if (!v || v->empty() || !models::IsIPv4(*v)) {
    ctx.Log().Error("bad address in ", name, ": ", v ? *v : std::string());
    return {{}, errors::Refuse(400, code, message)};
  }
  return {*v, {}};
}

// The two GET routes change state, so they get what the frame gives changing methods: the
// maintenance refusal, and no answer to a page of another site riding on the user's cookie.
std::optional<Answer> RefuseGETChange(const app::Context& ctx, const web::Request& r) {
  // Checked before the origin, so during maintenance a cross-site request gets the 503 and not the
  // 403.
  if (app::IsMaintenanceMode()) {
    return Answer::Errors(503, {errors::NewError(10104101, "JORV in maintenance mode.")});
  }
  const std::string site = r.headers.Get("Sec-Fetch-Site");
  // Browsers commonly leave Origin out of plain GET requests, and SameOrigin accepts a missing
  // one, so Sec-Fetch-Site is needed as a second test. Its value "none" means the user started the
  // request, for example by typing the address; "same-site" and "cross-site" are refused. An
  // absent header passes, so clients that do not send it keep working.
  if (!SameOrigin(r) || (!site.empty() && site != "same-origin" && site != "none")) {
    ctx.Log().Error("cross-site request refused: origin ", r.headers.Get("Origin"), ", fetch site ", site);
    return Answer::Errors(403, {errors::NewError(10109417, "Cross-site request refused.")});
  }
  return std::nullopt;
}

// Both forms of the public IP association. The checks run in a fixed order: role, the GET guard on
// the global form, private address, public address, then the id. The first one to fail decides the
// answer, and the controller is called only after all have passed.
Answer Associate(app::Context& ctx, const web::Request& r, bool scoped) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  if (!scoped)
    if (auto refused = RefuseGETChange(ctx, r)) return *refused;
  auto priv = PathAddress(ctx, r, "private_ip", 10109144, "Invalid Private IP field provided.");
  if (!priv.ok()) return FailQuietly(priv.err);
  auto pub = PathAddress(ctx, r, "public_ip", 10109145, "Invalid Public IP field provided.");
  if (!pub.ok()) return FailQuietly(pub.err);
  models::InstanceIPsCtrl c(ctx);
  // The group form is given a group and no instance: it calls a different controller method and
  // returns here, so "id" is read only on the global form.
  if (scoped) {
    auto rg = PathID(ctx, r, "rg", 10109146, kBadRG);
    if (!rg.ok()) return Fail(ctx, rg.err);
    ctx.Log().Info("rg is:", rg.value);
    return Reply(ctx, c.AssociateResourceGroupsPublicIP(rg.value, role.value, priv.value, pub.value), 200);
  }
  // Disassociate uses this same instance code, so the code alone does not tell the two operations
  // apart.
  auto id = PathID(ctx, r, "id", 10109199, kBadInstance);
  if (!id.ok()) return Fail(ctx, id.err);
  ctx.Log().Info("instanceID is:", id.value);
  return Reply(ctx, c.AssociatePublicIP(id.value, role.value, priv.value, pub.value), 200);
}

// Follows the order of Associate but needs only the public address. The global form needs the GET
// guard here as well, before anything is changed.
Answer Disassociate(app::Context& ctx, const web::Request& r, bool scoped) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  if (!scoped)
    if (auto refused = RefuseGETChange(ctx, r)) return *refused;
  auto pub = PathAddress(ctx, r, "public_ip", 10109152, "Invalid Public IP field provided.");
  if (!pub.ok()) return FailQuietly(pub.err);
  models::InstanceIPsCtrl c(ctx);
  if (scoped) {
    auto rg = PathID(ctx, r, "rg", 10109153, kBadRG);
    if (!rg.ok()) return Fail(ctx, rg.err);
    ctx.Log().Info("rg is:", rg.value);
    return Reply(ctx, c.DisassociateResourceGroupsPublicIP(rg.value, role.value, pub.value), 200);
  }
  auto id = PathID(ctx, r, "id", 10109199, kBadInstance);
  if (!id.ok()) return Fail(ctx, id.err);
  ctx.Log().Info("instanceID is:", id.value);
  return Reply(ctx, c.DisassociatePublicIP(id.value, role.value, pub.value), 200);
}

// ---- resize ----

Answer Resize(app::Context& ctx, const web::Request& r, bool scoped) {
  // The role comes first, so a caller without one is refused before the body or the path is looked
  // at.
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  // Decoded before the path ids are read: when both the body and an id are bad, the body's code is
  // answered. Swapping the two steps would change which error clients see.
  auto body = DecodeBody<models::ResizeInstanceOpts>(ctx, r, 400, 10109233);
  if (!body.ok()) return FailQuietly(body.err);
  auto s = ReadScope(ctx, r, scoped, 10109231, 10109232);
  if (s.failed) return *s.failed;
  return Reply(ctx, models::InstanceResizeCtrl(ctx).ResizeInstance(s.instance, s.rg, role.value, body.value), 204);
}

// ---- CD-ROM and PCI devices ----

enum class DeviceOp { kAttachCD, kDetachCD, kAttachPCI, kDetachPCI };

// Handles the four device operations in both their forms. The operation picks the error codes and
// the branch, and each branch answers with the VM the controller returns, not with an empty
// success.
Answer Devices(app::Context& ctx, const web::Request& r, DeviceOp op, bool scoped) {
  struct Codes {
    int64_t body, rg, inst;
  };
  // Indexed by the value of DeviceOp, so the rows must stay in the order of its enumerators, and a
  // new enumerator needs a row. For example kDetachCD is 1 and takes {0, 10109255, 10109256}; its
  // body code is 0 because that operation decodes no body.
  static constexpr Codes kCodes[] = {
      {10109244, 10109245, 10109246}, {0, 10109255, 10109256}, {10109263, 10109264, 10109265}, {10109266, 10109267, 10109268}};
  const Codes& codes = kCodes[static_cast<int>(op)];
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  models::InstanceDevicesCtrl c(ctx);
  switch (op) {
    case DeviceOp::kAttachCD: {
      auto body = DecodeBody<models::AttachCDROMToInstanceOpts>(ctx, r, 400, codes.body);
      if (!body.ok()) return FailQuietly(body.err);
      auto s = ReadScope(ctx, r, scoped, codes.rg, codes.inst);
      if (s.failed) return *s.failed;
      return ReplyInstance(ctx, c.AttachCDROMToInstance(s.instance, s.rg, role.value, body.value));
    }
    // Nothing is decoded here, so a body sent with the request is ignored.
    case DeviceOp::kDetachCD: {
      auto s = ReadScope(ctx, r, scoped, codes.rg, codes.inst);
      if (s.failed) return *s.failed;
      return ReplyInstance(ctx, c.DetachCDROMFromInstance(s.instance, s.rg, role.value));
    }
    // Serves both PCI operations, which take the same body type. An enumerator added to DeviceOp
    // without a case of its own would land here and run as a PCI detach.
    default: {
      auto body = DecodeBody<models::InstancePCIDeviceOpts>(ctx, r, 400, codes.body);
      if (!body.ok()) return FailQuietly(body.err);
      auto s = ReadScope(ctx, r, scoped, codes.rg, codes.inst);
      if (s.failed) return *s.failed;
      return ReplyInstance(ctx, op == DeviceOp::kAttachPCI
                                    ? c.AttachPCIDevicesToInstance(s.instance, s.rg, role.value, body.value)
                                    : c.DetachPCIDevicesFromInstance(s.instance, s.rg, role.value, body.value));
    }
  }
}

// ---- rename ----

Answer Rename(app::Context& ctx, const web::Request& r, bool scoped) {
  // Like Resize, this reports a bad body ahead of a bad path id. Only the Name field is passed on.
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto body = DecodeBody<models::RenameInstanceOpts>(ctx, r, 400, 10109286);
  if (!body.ok()) return FailQuietly(body.err);
  auto s = ReadScope(ctx, r, scoped, 10109287, 10109288);
  if (s.failed) return *s.failed;
  return Reply(ctx, models::RenameInstance(ctx, s.instance, s.rg, role.value, body.value.Name), 204);
}

}  // namespace

// ---- public IPs ----

Answer AssociatePublicIPInstance(app::Context& ctx, const web::Request& r) { return Associate(ctx, r, false); }
Answer AssociateResourceGroupsPublicIP(app::Context& ctx, const web::Request& r) { return Associate(ctx, r, true); }
Answer DisassociatePublicIPInstance(app::Context& ctx, const web::Request& r) { return Disassociate(ctx, r, false); }
Answer DisassociateResourceGroupsPublicIP(app::Context& ctx, const web::Request& r) {
  return Disassociate(ctx, r, true);
}

// ---- resize ----

Answer GetResizeInstanceFlavors(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  // This route has no group form: with scoped false, s.rg stays empty and the group code 0 is
  // never used.
  auto s = ReadScope(ctx, r, false, 0, 10109366);
  if (s.failed) return *s.failed;
  return Reply(ctx, models::InstanceResizeCtrl(ctx).GetResizeInstanceFlavors(s.instance, s.rg, role.value), 200);
}

// Of the query parameters, only flavor_id is parsed here; the sizes travel on as the text that was
// sent.
Answer GetResizeInstanceDatastores(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto s = ReadScope(ctx, r, false, 0, 10109373);
  if (s.failed) return *s.failed;
  models::ResizeDatastoreQuery q;
  const std::string flavor = r.Query("flavor_id");
  // An empty flavor_id counts as not given and leaves q.FlavorID untouched, rather than being
  // refused as a bad number.
  if (!flavor.empty()) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(flavor.data(), flavor.data() + flavor.size(), v);
    // Both tests are needed. from_chars stops at the first character that is no digit, so "12x"
    // parses as 12 with no error but leaves `end` on the 'x'. A value such as 4294967296, one past
    // the uint32_t range, or "-1" sets `ec` instead.
    if (ec != std::errc() || end != flavor.data() + flavor.size()) {
      ctx.Log().Error("invalid flavor_id in the query: ", flavor);
      return FailQuietly(errors::Refuse(400, 10109381, "Invalid FLavor ID provided."));
    }
    q.FlavorID = v;
  }
  // No size is checked at this point, so the controller receives whatever text the query held.
  q.VCPUs = r.Query("vcpus");
  q.MemoryMB = r.Query("memory_mb");
  q.RootDiskInGB = r.Query("root_disk_gb");
  q.ExtraDisk1InGB = r.Query("extra_disk_1_gb");
  q.ExtraDisk2InGB = r.Query("extra_disk_2_gb");
  return Reply(ctx, models::InstanceResizeCtrl(ctx).GetResizeInstanceDatastores(s.instance, s.rg, role.value, q),
               200);
}

Answer ResizeInstance(app::Context& ctx, const web::Request& r) { return Resize(ctx, r, false); }
Answer ResizeResourceGroupsInstance(app::Context& ctx, const web::Request& r) { return Resize(ctx, r, true); }

// ---- migration ----

Answer GetMigrateInstanceDraviks(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto s = ReadScope(ctx, r, false, 0, 10109356);
  if (s.failed) return *s.failed;
  return Reply(ctx, models::InstanceMigrateCtrl(ctx).GetMigrateInstanceDraviks(s.instance, s.rg, role.value), 200);
}

// Answers 202 on success, which in HTTP means accepted and does not promise that the work is
// finished. The body is decoded before the instance id is read, as in Resize.
Answer MigrateInstance(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto body = DecodeBody<models::MigrateInstanceOpts>(ctx, r, 400, 10109345);
  if (!body.ok()) return FailQuietly(body.err);
  auto s = ReadScope(ctx, r, false, 0, 10109346);
  if (s.failed) return *s.failed;
  return Reply(ctx,
               models::InstanceMigrateCtrl(ctx).MigrateInstance(s.instance, s.rg, role.value, body.value.Dravik,
                                                                body.value.Restart),
               202);
}

// ---- CD-ROM and PCI devices ----

Answer AttachCDROMToInstance(app::Context& ctx, const web::Request& r) {
  // This and the seven device entry points after it only choose the operation and the scope. The
  // scope flag must agree with the route's path: with true, Devices requires an "rg_id" variable
  // there.
  return Devices(ctx, r, DeviceOp::kAttachCD, false);
}
Answer AttachCDROMToResourceGroupsInstance(app::Context& ctx, const web::Request& r) {
  return Devices(ctx, r, DeviceOp::kAttachCD, true);
}
Answer DetachCDROMFromInstance(app::Context& ctx, const web::Request& r) {
  return Devices(ctx, r, DeviceOp::kDetachCD, false);
}
Answer DetachCDROMFromResourceGroupsInstance(app::Context& ctx, const web::Request& r) {
  return Devices(ctx, r, DeviceOp::kDetachCD, true);
}
Answer AttachPCIDevicesToInstance(app::Context& ctx, const web::Request& r) {
  return Devices(ctx, r, DeviceOp::kAttachPCI, false);
}
Answer AttachPCIDevicesToResourceGroupsInstance(app::Context& ctx, const web::Request& r) {
  return Devices(ctx, r, DeviceOp::kAttachPCI, true);
}
Answer DetachPCIDevicesFromInstance(app::Context& ctx, const web::Request& r) {
  return Devices(ctx, r, DeviceOp::kDetachPCI, false);
}
Answer DetachPCIDevicesFromResourceGroupsInstance(app::Context& ctx, const web::Request& r) {
  return Devices(ctx, r, DeviceOp::kDetachPCI, true);
}

// ---- rename ----

Answer RenameInstance(app::Context& ctx, const web::Request& r) { return Rename(ctx, r, false); }
Answer RenameResourceGroupsInstance(app::Context& ctx, const web::Request& r) { return Rename(ctx, r, true); }

// ---- cloud-init data and interfaces ----

Answer GetInstanceUserData(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto s = ReadScope(ctx, r, false, 0, 10109300);
  if (s.failed) return *s.failed;
  return Reply(ctx, models::InstanceUserDataCtrl(ctx).GetInstanceUserData(s.instance, s.rg, role.value), 200);
}

Answer GetResourceGroupsInstanceUserData(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  // This path names its variables "rg" and "id", so the defaults of ReadScope must be overridden;
  // otherwise it would look for names the route does not use.
  auto s = ReadScope(ctx, r, true, 10109313, 10109298, "rg", "id");
  if (s.failed) return *s.failed;
  return Reply(ctx, models::InstanceUserDataCtrl(ctx).GetInstanceUserData(s.instance, s.rg, role.value), 200);
}

Answer EditInstanceUserData(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  // The ids are read before the body here, the reverse of Resize and Rename, so a bad id is
  // reported ahead of a bad body.
  auto s = ReadScope(ctx, r, false, 0, 10109299);
  if (s.failed) return *s.failed;
  auto body = DecodeBody<models::CloudInitOpts>(ctx, r, 400, 10109316);
  if (!body.ok()) return FailQuietly(body.err);
  return Reply(ctx, models::InstanceUserDataCtrl(ctx).EditInstanceUserData(s.instance, s.rg, role.value, body.value),
               200);
}

Answer EditResourceGroupsInstanceUserData(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  // The codes differ from those of the matching read route, so a bad id also tells whether a read
  // or an edit was asked for.
  auto s = ReadScope(ctx, r, true, 10109314, 10109297, "rg", "id");
  if (s.failed) return *s.failed;
  auto body = DecodeBody<models::CloudInitOpts>(ctx, r, 400, 10109315);
  if (!body.ok()) return FailQuietly(body.err);
  return Reply(ctx, models::InstanceUserDataCtrl(ctx).EditInstanceUserData(s.instance, s.rg, role.value, body.value),
               200);
}

Answer AddInstanceInterface(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto s = ReadScope(ctx, r, false, 0, 10109325);
  if (s.failed) return *s.failed;
  // Read after the instance id, so with both ids bad the answer carries the instance's code.
  auto net = PathID(ctx, r, "network_id", 10109326, "Invalid Network ID provided.");
  if (!net.ok()) return Fail(ctx, net.err);
  return Reply(ctx, models::InstanceUserDataCtrl(ctx).AddInstanceInterface(s.instance, s.rg, role.value, net.value),
               200);
}

// Mirrors AddInstanceInterface, but takes the id of an interface rather than of a network and
// answers 204 on success.
Answer RemoveInstanceInterface(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto s = ReadScope(ctx, r, false, 0, 10109335);
  if (s.failed) return *s.failed;
  auto iface = PathID(ctx, r, "interface_id", 10109336, "Invalid Interface ID provided.");
  if (!iface.ok()) return Fail(ctx, iface.err);
  return Reply(ctx,
               models::InstanceUserDataCtrl(ctx).RemoveInstanceInterface(s.instance, s.rg, role.value, iface.value),
               204);
}

// ---- external DHCP refresh ----

Answer RefreshInstanceClusterExternalDHCPIPs(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10109387, "Provided Cluster ID is invalid.");
  if (!cl.ok()) return Fail(ctx, cl.err);
  auto res = models::RefreshInstanceClusterExternalDHCPIPs(ctx, cl.value);
  if (res.err) return Fail(ctx, res.err);
  // The operation chooses the success status itself; no body is sent with it.
  return Answer::Status(res.value.status);
}

// The request is unnamed because nothing in it is read: the refresh is not limited to one instance
// or cluster by the path. The start call's outcome is not looked at either, so once the role is
// resolved the answer is 202, and a refresh that goes wrong does not show in it.
Answer RefreshInstanceExternalDHCPIPs(app::Context& ctx, const web::Request&) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  models::StartRefreshInstanceExternalDHCPIPs(ctx, role.value);
  return Answer::Status(202);
}

}  // namespace handlers
