// The two resumable-upload mounts of the server: recipe template archives and single template
// files, both on one file store in `recipe_tmp_folder`.
//
// Their hooks belong to the recipe template library (handlers/templates/uploads.hpp); the
// server's wiring (wiring.cpp) registers them by name before the mounts are made:
//
//   handlers::RegisterHook("RecipeTemplatePreUpload", &handlers::RecipeTemplatePreUpload);
//
// Names: RecipeTemplatePreUpload, RecipeTemplatePreFinishUpload (archive mount) and
// RecipeTemplateFilePreUpload, RecipeTemplateFilePreFinishUpload (file mount). While a mount's
// pre-create hook is not registered, the mount refuses every creation with 501.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

#include "tus/tus.hpp"
#include "web/web.hpp"

namespace handlers {

inline constexpr std::string_view kTemplatesBase = "/api/recipes/templates/upload/";
inline constexpr std::string_view kTemplateFilesBase = "/api/recipes/templates/files/upload/";

// Registers `hook` under `name`; a second registration of a name replaces the first.
void RegisterHook(std::string_view name, tus::Hook hook);
// The hook registered under `name`, or an empty hook.
tus::Hook FindHook(std::string_view name);

// Makes the store and the two upload handlers from the configuration and mounts them on the
// upload part of the router (the sub-router for "/api"); fails with the reason the handlers
// could not be made.
base::Error Mount(web::Router& uploadPart);

// Removes the unfinished uploads of the mounted store whose last write is older than
// `unfinished_upload_expiry_mins`; the scheduler runs it as the task "RemoveExpiredUploads"
// (and Mount once at start). Returns how many went.
size_t RemoveExpiredUploads();

}  // namespace handlers
