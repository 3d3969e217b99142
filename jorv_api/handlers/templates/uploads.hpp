// The hooks of the two upload mounts (handlers/uploads.hpp): template archives and single
// template files. Each refuses with the status of the template library's refusal.
#pragma once

#include <optional>

#include "tus/tus.hpp"

namespace handlers {

// The archive mount: before an upload is created, and before its last answer (the archive is
// checked and taken into the library).
std::optional<tus::HookError> RecipeTemplatePreUpload(const tus::HookEvent& e);
std::optional<tus::HookError> RecipeTemplatePreFinishUpload(const tus::HookEvent& e);
// The file mount: the same two points for one file of a template.
std::optional<tus::HookError> RecipeTemplateFilePreUpload(const tus::HookEvent& e);
std::optional<tus::HookError> RecipeTemplateFilePreFinishUpload(const tus::HookEvent& e);

}  // namespace handlers
