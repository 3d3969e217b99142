// The statuses of a recipe row: the steps of its run, its end, and the steps of its deletion.
// The "status" column keeps the text; code reads it through RecipeStateOf and writes it through
// SetRecipeState, so that no status is compared as text anywhere else.
#pragma once

#include <string_view>

#include "db/recipes/recipe.hpp"

namespace models {

enum class RecipeState {
  Build,                        // "BUILD": made, the run has not started yet
  CreatingResourceGroup,        // "CREATING_RESOURCE_GROUP"
  DownloadingTemplates,         // "DOWNLOADING_TEMPLATES": a VM's image is being fetched
  CreatingVMs,                  // "CREATING_VMS"
  WaitingVMsBeActive,           // "WAITING_VMS_BE_ACTIVE"
  InstallingApplications,       // "INSTALLING_APPLICATIONS": the playbook stage
  PreparingAnsibleFiles,        // "PREPARING ANSIBLE FILES"
  WaitingResourceAvailability,  // "WAITING_RESOUCE_AVAILABILITY": waits for a playbook slot
  Active,                       // "ACTIVE": the run ended well
  ConnectionWarning,            // "JORV_TO_INSTANCE_CONNECTION_WARNING": a VM kept its connection
  PlaybookExecutionError,       // "RECIPE_PLAYBOOK_EXECUTION_ERROR"
  Error,                        // "ERROR": a failure before the playbook stage
  Deleting,                     // "DELETING"
  DeletingVMs,                  // "DELETING_VMS"
  DeletingResourceGroup,        // "DELETING_RESOURCE_GROUP"
  DeletingDatastores,           // "DELETING_DATASTORES"
  DeletingNetworks,             // "DELETING_NETWORKS"
  Deleted,                      // "DELETED"
  DeletingError,                // "DELETING_ERROR"
  Other,                        // any other text, kept as it is
};

RecipeState ParseRecipeState(std::string_view text);
// The column's text of a state; empty for Other.
std::string_view RecipeStateText(RecipeState s);

inline RecipeState RecipeStateOf(const db::Recipe& row) { return ParseRecipeState(row.Status); }
inline void SetRecipeState(db::Recipe& row, RecipeState s) { row.Status = std::string(RecipeStateText(s)); }

// The states of a run still under way (from "BUILD" up to the playbook's end), in order.
inline constexpr RecipeState kRecipeRunningStates[] = {
    RecipeState::Build,         RecipeState::CreatingResourceGroup,  RecipeState::DownloadingTemplates,
    RecipeState::CreatingVMs,   RecipeState::WaitingVMsBeActive,     RecipeState::InstallingApplications,
    RecipeState::PreparingAnsibleFiles, RecipeState::WaitingResourceAvailability};

// Whether a run in this state has reached the playbook stage (its VMs have connections back to
// this server).
inline bool AtPlaybookStage(RecipeState s) {
  return s == RecipeState::InstallingApplications || s == RecipeState::PreparingAnsibleFiles ||
         s == RecipeState::WaitingResourceAvailability;
}

}  // namespace models
