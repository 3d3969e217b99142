// The routes of providers, their assignment to clusters and the availability zones.
#include <charconv>

#include "handlers/handlers.hpp"
#include "models/providers/providers.hpp"
#include "db/accounts/role.hpp"

namespace handlers {

namespace {

// Serialises a finished tree compactly. ordered_json keeps keys in insertion order, so the body
// shows fields in the order the model added them.
Answer JSONOf(int status, const nlohmann::ordered_json& j) { return Answer::JSON(status, j.dump()); }

// Whether the caller is an administrator (401 when there is no logged-in caller).
base::Result<bool> isAdmin(app::Context& ctx) {
  auto role = CallerRole(ctx);
  // The false is only a filler beside the error. Callers must test ok() before reading value, or a
  // failed role lookup would pass for an ordinary caller.
  if (!role.ok()) return {false, role.err};
  return {db::IsAdminRole(role.value), {}};
}

}  // namespace

// A non-administrator is not refused here: the admin flag goes to the controller along with the
// two raw query filters, which are not checked in this handler.
Answer GetProviders(app::Context& ctx, const web::Request& r) {
  auto admin = isAdmin(ctx);
  if (!admin.ok()) return FailQuietly(admin.err);
  auto list = models::NewProviderCtrl(ctx).GetProviders(r.Query("mode"), r.Query("type"), admin.value);
  if (list.err) return Fail(ctx, list.err);
  // Starting from an explicit array makes an empty list answer []. A default-constructed json is
  // null and would dump as null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (auto& p : list.value) j.push_back(std::move(p));
  return JSONOf(200, j);
}

Answer GetProvidersModesAvailability(app::Context& ctx, const web::Request&) {
  auto modes = models::NewProviderCtrl(ctx).GetProvidersModesAvailability();
  if (modes.err) return Fail(ctx, modes.err);
  return JSONOf(200, modes.value);
}

// The ID is checked before the role is looked up, so a request failing on both counts gets the ID
// error 10115101.
Answer GetProvider(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10115101, "Invalid storage provider ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  auto admin = isAdmin(ctx);
  if (!admin.ok()) return FailQuietly(admin.err);
  auto res = models::NewProviderCtrl(ctx).GetProvider(id.value, admin.value);
  if (res.err) return Fail(ctx, res.err);
  return JSONOf(200, res.value);
}

Answer DeleteProvider(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10115115, "Invalid storage provider ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewProviderCtrl(ctx).DeleteProvider(id.value), 204);
}

Answer CreateProviders(app::Context& ctx, const web::Request& r) {
  // The body holds a secret in plain: its decoding error is not logged.
  auto body = DecodeBody<models::NewProvider>(ctx, r, 400, 10115138, false);
  if (!body.ok()) return FailQuietly(body.err);
  // The decoded body is moved into the call, so body.value must not be read after this line.
  auto res = models::NewProviderCtrl(ctx).CreateProvider(std::move(body.value));
  if (res.err) return Fail(ctx, res.err);
  return JSONOf(201, res.value);
}

// Checks run in the order ID, region, zone, each with its own code; the first failure ends the
// request before the controller is made.
Answer GetProviderInstanceTypes(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10100148, "Invalid Execution Provider field provided.");
  if (!id.ok()) return FailQuietly(id.err);
  auto region = r.Var("region");
  // The first test guards the dereference in the second. A missing and an empty region get the
  // same 400.
  if (!region || region->empty()) return FailQuietly(errors::Refuse(400, 10100147, "Invalid Region field provided."));
  auto zone = r.Var("zone");
  if (!zone || zone->empty()) return FailQuietly(errors::Refuse(400, 10100154, "Invalid Zone field provided."));
  return Reply(ctx, models::NewProviderCtrl(ctx).GetProviderInstanceTypes(id.value, *region, *zone), 200);
}

// The cluster ID is read first but passed second: the controller takes the provider, then the
// cluster. Keep the two orders apart when editing.
Answer AssignProviderToCluster(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10115119, "Provided Cluster ID is invalid.");
  if (!cl.ok()) return FailQuietly(cl.err);
  auto sp = PathID(ctx, r, "sp_id", 10115118, "Invalid storage provider ID provided.");
  if (!sp.ok()) return FailQuietly(sp.err);
  return Reply(ctx, models::NewProviderCtrl(ctx).AssignProviderToCluster(sp.value, cl.value), 204);
}

Answer DeassignProviderFromCluster(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10115129, "Provided Cluster ID is invalid.");
  if (!cl.ok()) return FailQuietly(cl.err);
  auto sp = PathID(ctx, r, "sp_id", 10115128, "Invalid storage provider ID provided.");
  if (!sp.ok()) return FailQuietly(sp.err);
  return Reply(ctx, models::NewProviderCtrl(ctx).DeassignProviderFromCluster(sp.value, cl.value), 204);
}

Answer GetAvailabilityZones(app::Context& ctx, const web::Request& r) {
  uint64_t provider = 0;
  std::string v = r.Query("provider");
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), provider);
  // The whole text must be a number. For "12abc" from_chars stores 12 and stops at 'a', so end
  // falls short and the value goes back to 0. Empty text, "-5" and overflow set ec and also end as
  // 0, so a bad filter is not an error here.
  if (ec != std::errc() || end != v.data() + v.size()) provider = 0;
  // The model function gives a bare list, so it is wrapped with an empty error to fit Reply.
  base::Result<std::vector<models::AvailZones>> res{models::GetAvailabilityZones(ctx, provider), {}};
  return Reply(ctx, res, 200);
}

}  // namespace handlers
