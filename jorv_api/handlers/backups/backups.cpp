// The routes of VM backups: creation (with and without the resource group in the path), the
// listings per resource group and per VM, one backup, and deletion.
#include "handlers/handler.hpp"
#include "models/backups/backups.hpp"
#include "db/backups/vm_backup.hpp"

namespace handlers {

namespace {

// Creates, lists, fetches and deletes VM backups, called templates in the code. The handlers first
// get the caller's role and hand it to the model, so the model knows on whose behalf it acts. Path
// IDs are read after that, the resource group before the VM or backup, and the first failure ends
// the request. The messages are shared between routes, so the error code is what tells the
// refusals apart.
constexpr const char* kBadRG = "Provided Resource Group ID is invalid.";
constexpr const char* kBadTemplate = "Invalid Template ID provided.";

// The answer is written with the record's own ToJson rather than through Reply, so changes to that
// method show directly in what clients receive.
Answer ReplyCreated(const app::Context& ctx, const base::Result<db::Template>& res) {
  if (res.err) return FailQuietly(res.err);
  return Answer::JSON(202, res.value.ToJson().dump());
}

// Shared by both creation routes. With scoped set, the path must hold rg, and a request with both
// IDs bad gets 10109131; without it only the instance ID is read.
Answer CreateBackup(app::Context& ctx, const web::Request& r, bool scoped) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return Fail(ctx, role.err);
  // Stays empty on the route without a group, which lets the model tell "no group given" from a
  // group ID.
  std::optional<uint32_t> rg;
  if (scoped) {
    auto id = PathID(ctx, r, "rg", 10109131, kBadRG);
    if (!id.ok()) return Fail(ctx, id.err);
    rg = id.value;
  }
  auto id = PathID(ctx, r, "id", 10109132, "Provided Instance ID is invalid.");
  if (!id.ok()) return Fail(ctx, id.err);
  auto ic = models::NewInstanceCtrl(ctx);
  return ReplyCreated(ctx, models::CreateInstanceBackup(ic, id.value, "", rg, role.value));
}

}  // namespace

Answer CreateInstanceBackup(app::Context& ctx, const web::Request& r) { return CreateBackup(ctx, r, false); }

Answer CreateResourceGroupsInstanceBackup(app::Context& ctx, const web::Request& r) {
  return CreateBackup(ctx, r, true);
}

Answer GetTemplates(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return Fail(ctx, role.err);
  auto rg = PathID(ctx, r, "rg", 10110101, kBadRG);
  if (!rg.ok()) return Fail(ctx, rg.err);
  return Reply(ctx, models::NewTemplateCtrl(ctx).GetTemplatesFromResourceGroup(rg.value, role.value), 200);
}

Answer GetTemplate(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return Fail(ctx, role.err);
  auto rg = PathID(ctx, r, "rg", 10110103, kBadRG);
  if (!rg.ok()) return Fail(ctx, rg.err);
  auto id = PathID(ctx, r, "id", 10110104, kBadTemplate);
  if (!id.ok()) return Fail(ctx, id.err);
  // Both IDs go to the model, so the backup is looked up within the group of the path and not by
  // its ID alone.
  return Reply(ctx, models::NewTemplateCtrl(ctx).GetTemplateFromResourceGroup(rg.value, id.value, role.value), 200);
}

Answer DeleteTemplate(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return Fail(ctx, role.err);
  auto rg = PathID(ctx, r, "rg", 10110107, kBadRG);
  if (!rg.ok()) return Fail(ctx, rg.err);
  auto id = PathID(ctx, r, "id", 10110108, kBadTemplate);
  if (!id.ok()) return Fail(ctx, id.err);
  return Reply(ctx, models::NewTemplateCtrl(ctx).DeleteTemplate(rg.value, id.value, role.value), 204);
}

// The VM is named by the vm_uuid query value, handed on as text without parsing. No resource group
// takes part, so the role is the only other thing the model gets.
Answer GetInstanceTemplates(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return Fail(ctx, role.err);
  return Reply(ctx, models::NewTemplateCtrl(ctx).GetInstanceTemplates(r.Query("vm_uuid"), role.value), 200);
}

}  // namespace handlers
