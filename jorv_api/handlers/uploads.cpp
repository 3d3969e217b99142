#include "handlers/uploads.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "confs/confs.hpp"
#include "tus/tus_web.hpp"

namespace uploads {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, tus::Hook, std::less<>> hooks;
};

Registry& registry() {
  static Registry r;
  return r;
}

struct MountSpec {
  std::string_view base;
  std::string_view preCreate;
  std::string_view preFinish;
};

constexpr MountSpec kMounts[] = {
    {kTemplatesBase, "RecipeTemplatePreUpload", "RecipeTemplatePreFinishUpload"},
    {kTemplateFilesBase, "RecipeTemplateFilePreUpload", "RecipeTemplateFilePreFinishUpload"},
};

}  // namespace

void RegisterHook(std::string_view name, tus::Hook hook) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.hooks[std::string(name)] = std::move(hook);
}

tus::Hook FindHook(std::string_view name) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.hooks.find(name);
  return it == r.hooks.end() ? tus::Hook() : it->second;
}

base::Error Mount(web::Router& uploadPart) {
  const auto& conf = confs::Conf;
  if (conf.RecipeTmpFolder.empty()) return base::Error("no upload folder (recipe_tmp_folder) is configured");
  if (conf.MaxRecipeTemplateUploadSizeMB <= 0) return base::Error("max_recipe_template_upload_size_mb must be above 0");
  auto store = std::make_shared<tus::FileStore>(conf.RecipeTmpFolder);

  for (const auto& m : kMounts) {
    tus::Config cfg;
    cfg.BasePath = std::string(m.base);
    cfg.MaxSize = conf.MaxRecipeTemplateUploadSizeMB * 1048576;
    cfg.Store = store;
    cfg.RespectForwardedHeaders = true;
    cfg.PreUploadCreateCallback = FindHook(m.preCreate);
    cfg.PreFinishResponseCallback = FindHook(m.preFinish);
    if (!cfg.PreUploadCreateCallback) {
      // Without the template library nothing could take the finished upload over.
      std::string name(m.preCreate);
      cfg.PreUploadCreateCallback = [name](const tus::HookEvent&) -> std::optional<tus::HookError> {
        return tus::HookError{501, name + " is not available"};
      };
    }
    auto handler = std::make_shared<const tus::Handler>(std::move(cfg));
    // The upload part is the router for "/api": its mounts are given relative to that prefix.
    std::string_view rel = m.base.substr(std::string_view("/api").size());
    uploadPart.Mount(rel, tus::WebHandler(handler), tus::MountBodyLimit(handler->config()));
  }
  return {};
}

}  // namespace uploads
