/*
 * Turns the text of a recipe row's status into a RecipeState and back by searching one table, so
 * both directions share the same spellings. A text that is not listed becomes Other and cannot be
 * recovered from it.
 */
#include "models/recipes/recipe_state.hpp"

#include <utility>

namespace models {

namespace {

// Texts are compared exactly, including the spaces in "PREPARING ANSIBLE FILES" and the spelling
// "WAITING_RESOUCE_AVAILABILITY". Stored rows hold them, so a changed text would make those rows
// read as Other.
constexpr std::pair<RecipeState, std::string_view> kRecipeStateTexts[] = {
    {RecipeState::Build, "BUILD"},
    {RecipeState::CreatingResourceGroup, "CREATING_RESOURCE_GROUP"},
    {RecipeState::DownloadingTemplates, "DOWNLOADING_TEMPLATES"},
    {RecipeState::CreatingVMs, "CREATING_VMS"},
    {RecipeState::WaitingVMsBeActive, "WAITING_VMS_BE_ACTIVE"},
    {RecipeState::InstallingApplications, "INSTALLING_APPLICATIONS"},
    {RecipeState::PreparingAnsibleFiles, "PREPARING ANSIBLE FILES"},
    {RecipeState::WaitingResourceAvailability, "WAITING_RESOUCE_AVAILABILITY"},
    {RecipeState::Active, "ACTIVE"},
    {RecipeState::ConnectionWarning, "JORV_TO_INSTANCE_CONNECTION_WARNING"},
    {RecipeState::PlaybookExecutionError, "RECIPE_PLAYBOOK_EXECUTION_ERROR"},
    {RecipeState::Error, "ERROR"},
    {RecipeState::Deleting, "DELETING"},
    {RecipeState::DeletingVMs, "DELETING_VMS"},
    {RecipeState::DeletingResourceGroup, "DELETING_RESOURCE_GROUP"},
    {RecipeState::DeletingDatastores, "DELETING_DATASTORES"},
    {RecipeState::DeletingNetworks, "DELETING_NETWORKS"},
    {RecipeState::Deleted, "DELETED"},
    {RecipeState::DeletingError, "DELETING_ERROR"},
};

}  // namespace

RecipeState ParseRecipeState(std::string_view text) {
  for (const auto& [s, t] : kRecipeStateTexts)
    if (t == text) return s;
  return RecipeState::Other;
}

std::string_view RecipeStateText(RecipeState s) {
  for (const auto& [state, t] : kRecipeStateTexts)
    if (state == s) return t;
  // Other ends here, so SetRecipeState with Other would blank the column.
  return {};
}

}  // namespace models
