// Runs of recipe templates on clusters.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// Keeps one run of an installed template on a cluster as a database row, and declares the calls
// that write such rows and look them up. Fields is the one list that ties members to column names
// and options, so a member left out of it is not part of what a visitor sees. Re-runs are separate
// rows, joined through the latest-run members.
struct Recipe : sql::Model {
  static constexpr const char* kTable = "recipes";

  uint32_t TemplateID = 0;  // the installed template
  std::string Status;       // "BUILD" when made
  uint32_t ClusterID = 0;
  uint32_t ResourceGroupID = 0;
  bool CreatedResourceGroup = false;
  std::string ExecutionName;
  std::string ExecutionUUID;
  std::string Error;
  std::string RequestID;
  bool IsLatestExecution = false;
  // The newest run holds its own ID here and older ones are moved to it: after run 1 is repeated
  // as run 2, both hold 2. The own ID exists only after Create, so an Update must follow.
  uint32_t LatestRecipeID = 0;
  uint32_t FirstExecutionTemplateID = 0;

  template <class V>
  void Fields(V& v) {
    v("TemplateID", TemplateID, {.index = true});
    v("Status", Status);
    v("ClusterID", ClusterID, {.index = true});
    v("ResourceGroupID", ResourceGroupID, {.index = true});
    v("CreatedResourceGroup", CreatedResourceGroup);
    v("ExecutionName", ExecutionName);
    v("ExecutionUUID", ExecutionUUID);
    v("Error", Error, {.type = "text"});
    v("RequestID", RequestID);
    v("IsLatestExecution", IsLatestExecution);
    v("LatestRecipeID", LatestRecipeID);
    v("FirstExecutionTemplateID", FirstExecutionTemplateID);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<Recipe> GetRecipe(Handle& tx, uint32_t id);
// A failure reads "DB: List of recipes is empty.: ...".
base::Result<std::vector<Recipe>> GetRecipesByClusterID(Handle& tx, uint32_t clusterID);
base::Error DeleteRecipesByClusterID(Handle& tx, uint32_t clusterID);
base::Result<std::vector<Recipe>> GetRecipesByRecipeInstalledTemplateID(Handle& tx,
                                                                                  uint32_t installedTemplateID);
base::Result<std::vector<Recipe>> GetRecipesByLatestRecipeId(Handle& tx, uint32_t recipeID);

}  // namespace db
