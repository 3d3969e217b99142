// The hooks of the two upload mounts: template archives and single template files.
#include "app/root.hpp"
#include "handlers/templates/uploads.hpp"

#include <charconv>

#include "db/db.hpp"
#include "handlers/uploads.hpp"
#include "models/templates/templates.hpp"

namespace handlers {

namespace {

// The request identity that the server's own request logger set on the request after
// authentication (it replaces whatever the client sent under these names).
struct Identity {
  std::string requestID, user, role;
};

Identity identity(const tus::HookEvent& e) {
  auto get = [&](const char* n) { return tus::FindHeader(e.HTTPRequest.Header, n).value_or(""); };
  return {get("request_id"), get("logged_user"), get("logged_role")};
}

std::string meta(const tus::HookEvent& e, const char* key) {
  auto it = e.Upload.MetaData.find(key);
  return it == e.Upload.MetaData.end() ? "" : it->second;
}

bool parseBool(const std::string& s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::optional<int64_t> parseInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

models::CreateRecipeTemplateOpts archiveOpts(const tus::HookEvent& e) {
  models::CreateRecipeTemplateOpts o;
  o.RecipeName = meta(e, "recipe_name");
  o.Version = meta(e, "version");
  o.Description = meta(e, "description");
  o.Category = meta(e, "category");
  o.Hide = parseBool(meta(e, "hide"));
  o.Image = meta(e, "image");
  o.Size = parseInt(meta(e, "size")).value_or(0);
  o.Dimensions = meta(e, "dimensions");
  o.Encoding = meta(e, "encoding");
  return o;
}

std::optional<tus::HookError> asHookError(const app::Context& ctx, const base::Error& err) {
  if (!err) return std::nullopt;
  ctx.Log().Error(err.Text());
  return tus::HookError{err.Status() ? err.Status() : 500, err.Text()};
}

template <class F>
std::optional<tus::HookError> withCtrl(const tus::HookEvent& e, F f) {
  Identity id = identity(e);
  app::Context ctx(uxlog::RequestLog(id.requestID, id.user), app::RootDB(), app::RootConf());
  models::recipeCtrl rc = models::NewRecipeCtrl(ctx);
  return asHookError(ctx, f(rc, id.role));
}

// The template ID of a file upload, or the refusal.
std::optional<uint32_t> templateID(const tus::HookEvent& e) {
  auto v = parseInt(meta(e, "recipe_template_id"));
  if (!v || *v < 0 || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

}  // namespace

std::optional<tus::HookError> RecipeTemplatePreUpload(const tus::HookEvent& e) {
  return withCtrl(e, [&](models::recipeCtrl& rc, const std::string& role) {
    return rc.RecipeTemplatePreUpload(meta(e, "name"), role, archiveOpts(e));
  });
}

std::optional<tus::HookError> RecipeTemplatePreFinishUpload(const tus::HookEvent& e) {
  return withCtrl(e, [&](models::recipeCtrl& rc, const std::string& role) {
    return rc.RecipeTemplatePreFinishUpload(e.Upload.ID, meta(e, "name"), role, archiveOpts(e));
  });
}

std::optional<tus::HookError> RecipeTemplateFilePreUpload(const tus::HookEvent& e) {
  auto id = templateID(e);
  if (!id) return tus::HookError{400, "Invalid Recipe Template ID provided."};
  return withCtrl(e, [&](models::recipeCtrl& rc, const std::string& role) {
    return rc.RecipeTemplateFilePreUpload(*id, meta(e, "name"), parseInt(meta(e, "parent_folder_id")).value_or(0), role);
  });
}

std::optional<tus::HookError> RecipeTemplateFilePreFinishUpload(const tus::HookEvent& e) {
  auto id = templateID(e);
  if (!id) {
    // The upload's files go even when the metadata was unusable.
    app::Context ctx(uxlog::RequestLog(identity(e).requestID, identity(e).user), app::RootDB(), app::RootConf());
    models::NewRecipeCtrl(ctx).cleanupUploadedRecipeTemplateFiles(e.Upload.ID, "");
    return tus::HookError{400, "Invalid Recipe Template ID provided."};
  }
  return withCtrl(e, [&](models::recipeCtrl& rc, const std::string& role) {
    return rc.RecipeTemplateFilePreFinishUpload(e.Upload.ID, *id, meta(e, "name"),
                                                parseInt(meta(e, "parent_folder_id")).value_or(0), role);
  });
}


}  // namespace handlers
