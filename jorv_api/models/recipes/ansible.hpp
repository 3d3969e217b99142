// The playbook stage of a recipe run: the execution folder (inventory, host variables), the
// template's Ansible configuration pointed at the execution's log, and the playbook itself in a
// container of the Docker Engine, one container at a time for the whole server. Also the
// readiness check that tells clients whether recipes can run at all.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "errors/errors.hpp"
#include "models/recipes/run_target.hpp"

namespace models {

// Serialises the playbook containers: at most one runs for the whole server.
std::mutex& dockerMutex();

// Runs the playbook stage for `targets` (the first target names the execution): the execution
// folder, the Ansible configuration, then the container. Returns the first failure; the recipe
// row of the first target receives the stage's statuses, the caller writes the final one.
base::Error ApplyRecipe(app::Context& ctx, const std::vector<quenlorRecipe>& targets);

// The steps of ApplyRecipe, each on its own.
base::Error CreateAnsibleFolderStructure(app::Context& ctx, const std::vector<quenlorRecipe>& targets);
base::Error UpdateAnsibleConfiguration(app::Context& ctx, const std::vector<quenlorRecipe>& targets);
base::Error StartContainer(app::Context& ctx, const std::vector<quenlorRecipe>& targets);

// The start-up repair of the playbook stage: the containers an earlier start of this server left
// (labelled with its recipe folder) are stopped, their output kept in their execution's log,
// and removed, and the copies of cluster key pairs made for them are removed; those of runs of
// this process are left alone.
void RemoveCutShortContainers(app::Context& ctx);

// Whether the run of this recipe row is going on in this process (see RunningRecipe).
bool runningHere(uint32_t recipeID);

// Marks the recipe rows as run by this process while it lives, so that the start-up repair
// leaves them alone.
class RunningRecipe {
 public:
  explicit RunningRecipe(std::vector<uint32_t> ids);
  ~RunningRecipe();
  RunningRecipe(const RunningRecipe&) = delete;
  RunningRecipe& operator=(const RunningRecipe&) = delete;

 private:
  std::vector<uint32_t> ids_;
};

// One target's part of the inventory.
struct Inventory {
  std::string HostBlocks;                              // the host blocks, then one empty line
  std::vector<std::string> Hosts;                      // "instance-N", in order
  std::map<std::string, std::vector<std::string>> Groups;  // group -> member hosts in order
  std::map<std::string, std::string> HostVars;         // host -> text of its main.yml
};
base::Result<Inventory> createInventory(app::Context& ctx, const std::vector<ApplicationInstanceInfo>& vms,
                                        uint32_t clusterID, bool reExec);

// The readiness check: the HTTP status to answer and, unless ready (200), the error body.
struct ExecutionStatus {
  int status = 200;
  std::optional<base::Error> err;
};
ExecutionStatus GetRecipeExecutionStatus(app::Context& ctx);

}  // namespace models
