// Recipe runs: the recipe rows and their statuses, the installed-template copy every row points
// to, the run of one target (resource group, VMs, connections back to the server, playbook),
// single-run mode, the installed-recipe list and logs, re-execution on an installed recipe,
// deletion with its clean-up, and the deployment requests that start runs.
//
// Every operation takes the context of the request (or of the job) it runs for; a background
// run started by a request keeps the request's ID in its log lines and recipe rows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/recipes/recipe.hpp"
#include "db/recipes/recipe_installed_template.hpp"
#include "errors/errors.hpp"
#include "models/recipes/recipe_state.hpp"
#include "models/recipes/run_target.hpp"

namespace models {

// Saves the whole row after a change; a failed save is logged (the run goes on).
void saveRecipe(app::Context& ctx, db::Recipe& row);

// The "REQUEST ID: <id> <text>" form of a failure before the playbook stage.
std::string requestIDForm(const db::Recipe& row, const base::Error& err);

// ---- the installed-template copy ----

// Finds the copy of the template by its name and version, or makes it (with its logo when the
// template has one that can be read). Concurrent first deployments of one name and version
// make one copy.
base::Result<db::RecipeInstalledTemplate> createRecipeInstalledTemplateDBEntry(app::Context& ctx,
                                                                               uint32_t templateID,
                                                                               const std::string& role);

// The alert of a failed step of a run ("Recipe", "Recipe Creation", "Failure").
void createFailureAlertCreateRecipe(app::Context& ctx, const db::Recipe& row, const std::string& step,
                                    const std::string& errText);

// ---- single-run mode: the hand-over of prepared targets to one playbook run ----

// The runs that may still hand a target over, and the unbuffered queue between them and the
// collector. A run counts itself in before it starts (Add) and reports its end exactly once
// (Done); the queue is closed once every counted run has ended.
class SingleRun {
 public:
  void Add();
  void Done();
  // Hands one target over and waits until the collector has taken it; false when the queue is
  // closed already.
  bool Put(quenlorRecipe target);
  // The next target, or none once the queue is closed and empty.
  std::optional<quenlorRecipe> Take();
  // Waits until every counted run has ended, then closes the queue.
  void CloseWhenDone();
  // Closes the queue at once (no collector will take anything).
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t running_ = 0;
  bool closed_ = false;
  std::deque<quenlorRecipe> slot_;
  uint64_t put_ = 0;
  uint64_t taken_ = 0;
};

// ---- the run of one target ----

struct RecipeRunInput {
  uint32_t templateID = 0;
  std::string role;
  uint32_t clusterID = 0;
  bool create = false;  // create the template's resource group on the cluster
  bool apply = false;   // after creating the group, go on with the VMs and the playbook
  // The recipe row the run records into; none for a group-only run.
  std::optional<db::Recipe> row;
  // Single-run mode: the run hands its target to the collector instead of running the playbook.
  std::shared_ptr<SingleRun> single;
};

// The run (statuses, errors and alerts in the row). Reports its end to `single` exactly once.
void CreateRecipe(app::Context& ctx, RecipeRunInput in);

// The playbook stage for the run's VMs: connections, playbook (or hand-over in single-run
// mode), connections removed, final status.
void RunDocker(app::Context& ctx, std::vector<ApplicationInstanceInfo> vms, std::string recipeType, uint32_t clusterID,
               db::Recipe& row, std::shared_ptr<SingleRun> single, std::shared_ptr<bool> reExec);

base::Result<quenlorRecipe> establishJORVtoInstanceConnection(app::Context& ctx,
                                                              const std::vector<ApplicationInstanceInfo>& vms,
                                                              const std::string& recipeType, uint32_t clusterID,
                                                              uint32_t recipeID, std::shared_ptr<bool> reExec);

// Removes every VM's connection to the server, each tried up to
// delete_instance_to_jorv_connection_retries times; a VM whose removal fails does not stop the
// others. The error names the first VM that kept its connection.
base::Error deleteInstanceToJORVConnection(app::Context& ctx, const std::vector<ApplicationInstanceInfo>& vms);

// The first of the VM's interface addresses that is an IP address outside the cluster's
// internal networks 11.1.1.0/24 and 11.1.2.0/24; empty when none.
std::string usableAddress(const std::vector<std::string>& ips);

// Makes sure the cluster has the application-library image-template repository.
base::Error createAppLibraryRepo(app::Context& ctx, uint32_t clusterID, uint32_t port);

// The start-up repair of the runs an earlier start of the server left: their playbook
// containers are stopped and removed, and every row still in a running status is marked failed
// ("ERROR", or "RECIPE_PLAYBOOK_EXECUTION_ERROR" at the playbook stage, whose VM connections are
// removed) with a failure alert. Runs of this process are left alone.
void EndRecipeRunsCutShort(app::Context& ctx);

// ---- the collector of single-run mode ----

// Takes the targets until the queue is closed, then runs the playbook once for all of them and
// writes every collected row's final status; removes the connections the runs opened.
void RunDockerSingleAnsible(app::Context& ctx, std::shared_ptr<SingleRun> single);

// ---- deployment requests ----

struct ExistInfra {
  std::vector<uint32_t> ResourceGroupIDs;
  uint32_t ClusterID = 0;
  bool CreateRGApplyRecipe = false;
  bool CreateRGOnly = false;

  template <class V>
  void Fields(V& v) {
    v("ResourceGroupIDs", ResourceGroupIDs, {.json = "resource_group_id"});
    v("ClusterID", ClusterID, {.json = "cluster_id"});
    v("CreateRGApplyRecipe", CreateRGApplyRecipe, {.json = "create_rg_apply_recipe"});
    v("CreateRGOnly", CreateRGOnly, {.json = "create_rg_only"});
  }
};

struct NewCluster {
  uint32_t ExecutionProviderID = 0;
  std::string Name;
  std::string NodeType;
  std::string Region;
  std::string AvailabilityZone;
  int64_t NumberOfNodes = 0;
  bool CreateRGApplyRecipe = false;
  bool CreateRGOnly = false;

  template <class V>
  void Fields(V& v) {
    v("ExecutionProviderID", ExecutionProviderID, {.json = "execution_provider_id"});
    v("Name", Name, {.json = "name"});
    v("NodeType", NodeType, {.json = "node_type"});
    v("Region", Region, {.json = "region"});
    v("AvailabilityZone", AvailabilityZone, {.json = "availability_zone"});
    v("NumberOfNodes", NumberOfNodes, {.json = "number_of_nodes"});
    v("CreateRGApplyRecipe", CreateRGApplyRecipe, {.json = "create_rg_apply_recipe"});
    v("CreateRGOnly", CreateRGOnly, {.json = "create_rg_only"});
  }
};

struct CreateResources {
  std::string ExecutionName;
  std::vector<ExistInfra> ClustersInfrastructure;
  std::vector<NewCluster> NewClustersInfrastructure;

  template <class V>
  void Fields(V& v) {
    v("ExecutionName", ExecutionName, {.json = "execution_name"});
    v("ClustersInfrastructure", ClustersInfrastructure, {.json = "clusters_infrastructure"});
    v("NewClustersInfrastructure", NewClustersInfrastructure, {.json = "new_clusters_infrastructure"});
  }
};

// A deployment target on a new AWS cluster (a background task): builds the cluster, waits until
// it is "enabled" (`create_cluster_timeout` + 1 reads, 30 s apart), then runs the recipe on it
// when the target asks for a group. Failures end the row (when there is one) "ERROR".
void createRecipeNewAWScluster(app::Context& ctx, std::optional<db::Recipe> row, uint32_t templateID,
                               const std::string& role, const NewCluster& n);

// One answered target.
struct RecipeStatus {
  uint32_t ID = 0;
  uint32_t Status = 0;
  std::optional<std::string> Error;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Status", Status, {.json = "status"});
    v("Error", Error, {.json = "error"});
  }
};

// The answer of a deployment: the HTTP status and the entries (none: the body null).
struct DeployAnswer {
  int status = 200;
  std::vector<RecipeStatus> entries;
};

base::Result<DeployAnswer> CreateRecipes(app::Context& ctx, const CreateResources& body, uint32_t templateID,
                                         const std::string& role);
base::Result<DeployAnswer> CreateRecipesSingleAnsible(app::Context& ctx, const CreateResources& body,
                                                      uint32_t templateID, const std::string& role);
// One "BUILD" row per run the request will start, in the order the runs are started.
base::Result<std::vector<db::Recipe>> CreateRecipeDBentries(app::Context& ctx, const CreateResources& body,
                                                            uint32_t templateID, const std::string& role,
                                                            bool singleRun);

// ---- installed recipes and their logs ----

base::Result<nlohmann::ordered_json> GetInstalledRecipes(app::Context& ctx, const std::string& role);
// lines <= 0: the whole file.
base::Result<std::string> GetRecipeAnsibleLogs(app::Context& ctx, uint32_t recipeID, int64_t lines,
                                               const std::string& role);

// The execution folder of a recipe row made from this copy; an error when the copy's prefix is
// not one path component.
base::Result<std::string> executionFolder(app::Context& ctx, const db::RecipeInstalledTemplate& copy,
                                          uint32_t recipeID);

// year-month-day hours:minutes:seconds[.fraction] -0700 MST of the local time.
std::string ExecutionDate(const sql::Time& t);

// ---- re-execution ----

base::Result<base::Empty> ExecuteRecipeOnInstalledRecipe(app::Context& ctx, uint32_t recipeID, uint32_t templateID,
                                                         const std::string& role);

// ---- deletion ----

base::Result<base::Empty> DeleteRecipe(app::Context& ctx, uint32_t recipeID, bool cleanup, const std::string& role);
void cleanupRecipeDB(app::Context& ctx, const db::Recipe& row);
// The clean-up of what the run made on the cluster; releases the recipe's deletion mark when
// it ends.
void CleanupRecipeAssets(app::Context& ctx, db::Recipe row, const std::string& role);

}  // namespace models
