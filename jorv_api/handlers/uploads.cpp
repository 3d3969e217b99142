#include "handlers/uploads.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <ctime>

#include "app/root.hpp"
#include "confs/confs.hpp"
#include "log/uxlog.hpp"
#include "tus/tus_web.hpp"

namespace handlers {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, tus::Hook, std::less<>> hooks;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The store of both mounts, for the removal of expired uploads.
std::mutex storeMu;
std::shared_ptr<tus::FileStore> mountedStore;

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
  const auto& conf = app::RootConf();
  if (conf.RecipeTmpFolder.empty()) return base::Error("no upload folder (recipe_tmp_folder) is configured");
  if (conf.MaxRecipeTemplateUploadSizeMB <= 0) return base::Error("max_recipe_template_upload_size_mb must be above 0");
  auto store = std::make_shared<tus::FileStore>(conf.RecipeTmpFolder);
  {
    std::lock_guard<std::mutex> g(storeMu);
    mountedStore = store;
  }
  RemoveExpiredUploads();

  for (const auto& m : kMounts) {
    tus::Config cfg;
    cfg.BasePath = std::string(m.base);
    cfg.MaxSize = conf.MaxRecipeTemplateUploadSizeMB * 1048576;
    cfg.Store = store;
    cfg.RespectForwardedHeaders = true;
    cfg.TrustedProxies = conf.TrustedProxies;
    cfg.ExpirySeconds = conf.UnfinishedUploadExpiryMins * 60;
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
    uploadPart.Mount(rel, tus::WebHandler(handler), tus::MountOptions(handler->config()));
  }
  return {};
}

size_t RemoveExpiredUploads() {
  std::shared_ptr<tus::FileStore> store;
  {
    std::lock_guard<std::mutex> g(storeMu);
    store = mountedStore;
  }
  const int64_t mins = app::RootConf().UnfinishedUploadExpiryMins;
  if (!store || mins <= 0) return 0;
  size_t n = store->RemoveExpired(static_cast<int64_t>(::time(nullptr)) - mins * 60);
  if (n) uxlog::Info("Removed ", n, " unfinished uploads not written to for ", mins, " minutes");
  return n;
}

}  // namespace handlers
