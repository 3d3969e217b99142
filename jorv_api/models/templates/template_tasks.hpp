// The recipe template library's tasks that the scheduler runs by name (the wiring registers
// them): "AddDefaultRecipeTemplateRepo" at start, with the repair of the repository syncs a
// restart cut short, and "UpdateRecipeTemplates" at start and periodically.
#pragma once

#include "app/context.hpp"

namespace models {

void AddDefaultRecipeTemplateRepo(app::Context& ctx);
void UpdateRecipeTemplates(app::Context& ctx);

}  // namespace models
