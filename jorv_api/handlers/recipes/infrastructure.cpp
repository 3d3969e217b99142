// The recipe routes of where a template can go: the compatible clusters and groups of a
// template, and the creation of a template's resource group on a cluster (admin only).
#include "handlers/handler.hpp"
#include "handlers/handlers.hpp"
#include "models/recipes/recipe_infrastructure.hpp"
#include "models/templates/templates.hpp"

namespace handlers {

// The role is settled before the ID is parsed, and both go to the model, which gets the caller's
// role to work with.
Answer GetCompatibleAssets(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto id = PathID(ctx, r, "id", 10113115, "Invalid Recipe Template ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  auto res = models::GetCompatibleAssets(ctx, id.value, role.value);
  if (res.err) return Fail(ctx, res.err);
  // Prints on one line (-1) and leaves non-ASCII text unescaped (false). The replace handler puts
  // U+FFFD in place of invalid UTF-8, where the default handler would throw.
  return Answer::JSON(200, res.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Works as a chain: role, template ID, cluster ID, the template's resources file, its parsing,
// then the creation. Each step returns on failure, so the create call is not reached with an
// unread or unparsed file.
Answer CreateResourceGroup(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto id = PathID(ctx, r, "id", 10108108, "Invalid Template ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  auto cl = PathID(ctx, r, "cl", 10108109, "Provided Cluster ID is invalid.");
  if (!cl.ok()) return FailQuietly(cl.err);
  auto file = models::NewRecipeCtrl(ctx).GetRecipeResources(id.value, role.value);
  if (file.err) return FailQuietly(file.err);
  auto parsed = models::ParseRecipeResources(file.value);
  if (parsed.err) {
    // The parser's detail goes to the log only; the caller gets a general 422.
    ctx.Log().Error("Failed to parse resources file: ", parsed.err);
    return Fail(ctx, errors::Refuse(422, 10113109, "Failed to parse resources file."));
  }
  auto made = models::CreateResourceGroup(ctx, cl.value, parsed.value, nullptr, id.value, role.value);
  if (made.err) return Fail(ctx, made.err);
  return Answer::Status(200);
}

}  // namespace handlers
