// Runs of recipe templates on clusters.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/db/db.hpp"

namespace db {

// One run of a template on a cluster, with its progress in Status and any failure text in Error.
// The row refers to its template, cluster and resource group by ID, and nothing in the struct
// checks that they exist.
struct Recipe : sql::Model {
  static constexpr const char* kTable = "recipes";

  uint32_t TemplateID = 0;  // the installed template
  std::string Status;       // "BUILD" when made
  uint32_t ClusterID = 0;
  uint32_t ResourceGroupID = 0;
  bool CreatedResourceGroup = false;
  std::string ExecutionName;
  std::string ExecutionUUID;
  // Inside the struct the plain name Error means this string; the methods below return
  // utils::Error, which is a different thing.
  std::string Error;
  std::string RequestID;
  bool IsLatestExecution = false;
  // A plain integer like the next member, so an unset reference reads as 0 and not as null.
  uint32_t LatestRecipeID = 0;
  uint32_t FirstExecutionTemplateID = 0;

  // Passes the members by reference for the database layer; one missing from this list would be
  // unknown to it. TemplateID, ClusterID and ResourceGroupID ask for an index.
  template <class V>
  void Fields(V& v) {
    v("TemplateID", TemplateID, {.index = true});
    v("Status", Status);
    v("ClusterID", ClusterID, {.index = true});
    v("ResourceGroupID", ResourceGroupID, {.index = true});
    v("CreatedResourceGroup", CreatedResourceGroup);
    v("ExecutionName", ExecutionName);
    v("ExecutionUUID", ExecutionUUID);
    // Uses a text column because error output can be long.
    v("Error", Error, {.type = "text"});
    v("RequestID", RequestID);
    v("IsLatestExecution", IsLatestExecution);
    v("LatestRecipeID", LatestRecipeID);
    v("FirstExecutionTemplateID", FirstExecutionTemplateID);
  }

  utils::Error Create(Handle& tx);
  utils::Error Update(Handle& tx);
  utils::Error Delete(Handle& tx);
};

std::pair<Recipe, utils::Error> GetRecipe(Handle& tx, uint32_t id);
// A failure reads "DB: List of recipes is empty.: ...".
std::pair<std::vector<Recipe>, utils::Error> GetRecipesByClusterID(Handle& tx, uint32_t clusterID);
utils::Error DeleteRecipesByClusterID(Handle& tx, uint32_t clusterID);
// A list, since one installed template can be run many times; the ID is that of the installed
// copy, not of a row in the template catalogue.
std::pair<std::vector<Recipe>, utils::Error> GetRecipesByRecipeInstalledTemplateID(Handle& tx,
                                                                                  uint32_t installedTemplateID);
std::pair<std::vector<Recipe>, utils::Error> GetRecipesByLatestRecipeId(Handle& tx, uint32_t recipeID);

}  // namespace db
