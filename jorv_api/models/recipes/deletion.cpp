// Deletion of an installed recipe: the rows and execution folders of its chain, and, with
// clean-up, the VMs, resource group, datastores and networks its run made on the cluster.
#include <future>
#include <map>
#include <set>

#include "db/clusters/alert.hpp"
#include "db/clusters/cluster.hpp"
#include "db/instances/instance.hpp"
#include "db/recipes/recipe_datastore.hpp"
#include "db/recipes/recipe_installed_template_image.hpp"
#include "db/recipes/recipe_network.hpp"
#include "db/recipes/recipe_vm.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "app/jobs.hpp"
#include "app/mode.hpp"
#include "models/backups/move_waits.hpp"
#include "models/recipes/recipes.hpp"
#include "models/resource_groups/networks.hpp"
#include "models/resource_groups/resource_groups.hpp"
#include "models/storage/datastores.hpp"
#include "os/process.hpp"

namespace models {

namespace {

// The recipes whose deletion runs now: a second deletion of one of them is refused until the
// first has ended, so that two never work on the same rows and assets side by side.
std::mutex deletingMu;
// A function-local static is built on the first call. The set has no lock of its own, so callers
// hold deletingMu for as long as they use the reference.
std::set<uint32_t>& deleting() {
  static std::set<uint32_t> s;
  return s;
}

// The insert is both test and claim under one lock: for id 7 the first call gets true, and a
// second gets false until unmarkDeleting(7) has run.
bool markDeleting(uint32_t id) {
  std::lock_guard<std::mutex> g(deletingMu);
  return deleting().insert(id).second;
}

void unmarkDeleting(uint32_t id) {
  std::lock_guard<std::mutex> g(deletingMu);
  deleting().erase(id);
}

// Releases the mark on every way out unless the clean-up task has taken it over.
struct DeletingMark {
  // Build a mark only after markDeleting returned true for this id. A mark built by a refused call
  // would release the claim of the deletion still running.
  uint32_t id;
  bool handedOver = false;
  ~DeletingMark() {
    if (!handedOver) unmarkDeleting(id);
  }
};

// The result of Create is dropped on purpose of the flow: an alert that cannot be stored does not
// stop or fail the deletion.
void alert(app::Context& ctx, const db::Recipe& row, const std::string& subType, bool failed,
           const std::string& description) {
  db::Alert a;
  a.ObjectType = "Recipe";
  a.Title = "Recipe Deletion";
  a.SubType = subType;
  a.Level = failed ? "Failure" : "Success";
  a.ClusterID = row.ClusterID;
  a.ObjectID = std::to_string(row.ID);
  a.Description = description;
  (void)a.Create(ctx.DB());
}

// An empty text on failure means the caller has no single cause, so the description counts the VM
// links still stored: with 2 left it ends in "Total non deleted: 2". On success the text is
// ignored.
void createAlertDeleteRecipesVMs(app::Context& ctx, const db::Recipe& row, bool failed, const std::string& text) {
  if (!failed) return alert(ctx, row, "Instance", false, "All instances deleted successfully.");
  std::string description = text;
  if (description.empty()) {
    auto [links, err] = db::GetRecipeVMs(ctx.DB(), row.ID);
    description = "Not all instances deleted successfully. Total non deleted: " + std::to_string(links.size());
  }
  alert(ctx, row, "Instance", true, description);
}

void createAlertDeleteRecipesRG(app::Context& ctx, const db::Recipe& row, bool failed) {
  alert(ctx, row, "Resource Group", failed,
        failed ? "Resource Group did not delete successfully." : "Resource Group deleted successfully.");
}

void createAlertDeleteRecipesNetwork(app::Context& ctx, const db::Recipe& row, bool failed, uint32_t id) {
  alert(ctx, row, "Network", failed,
        "Network " + std::to_string(id) + (failed ? " did not delete successfully." : " deleted successfully."));
}

void createAlertDeleteRecipesDatastore(app::Context& ctx, const db::Recipe& row, bool failed, uint32_t id) {
  alert(ctx, row, "Datastore", failed,
        "Datastore " + std::to_string(id) + (failed ? " did not delete successfully." : " deleted successfully."));
}

// Removes the execution folder of a recipe row; the error of the command when it fails.
base::Error removeExecutionFolder(app::Context& ctx, const db::RecipeInstalledTemplate& copy, uint32_t recipeID) {
  auto [folder, ferr] = executionFolder(ctx, copy, recipeID);
  if (ferr) return ferr;
  // With -f, rm also succeeds when the folder is already gone, so a deletion that is repeated
  // after a partial failure gets past this step.
  std::vector<std::string> argv{"rm", "-rf", folder};
  ctx.Log().Info("Running command: rm -rf ", folder);
  auto res = os::RunCommand(argv);
  if (res.err) {
    ctx.Log().Error(res.err, " ", res.output);
    return res.err;
  }
  return {};
}

// Deletes the copy with its logo once no live recipe row names it.
void removeUnusedCopy(app::Context& ctx, uint32_t copyID) {
  auto& h = ctx.DB();
  auto [rows, err] = db::GetRecipesByRecipeInstalledTemplateID(h, copyID);
  // A failed read counts as "still in use": keeping a copy nobody needs is harmless, while
  // deleting one that a recipe names would break that recipe.
  if (err || !rows.empty()) return;
  auto [copy, cerr] = db::GetRecipeInstalledTemplate(h, copyID);
  if (cerr) return;
  if (auto derr = db::DeleteRecipeInstalledTemplateImageByInstalledTemplateID(h, copyID)) ctx.Log().Error(derr);
  if (auto derr = copy.Delete(h)) ctx.Log().Error(derr);
}

// Returns true when something failed, like the other delete steps below; CleanupRecipeAssets
// stores that value as the failure flag of its kind. A recipe without VM links returns false at
// once, with no state change and no alert.
bool deleteRecipesVMs(app::Context& ctx, db::Recipe& row, const std::string& role) {
  auto& h = ctx.DB();
  auto [links, lerr] = db::GetRecipeVMs(h, row.ID);
  if (lerr || links.empty()) return false;
  SetRecipeState(row, RecipeState::DeletingVMs);
  saveRecipe(ctx, row);
  auto [rg, gerr] = db::GetResourceGroupByClusterAndID(h, row.ClusterID, row.ResourceGroupID);
  if (gerr) {
    ctx.Log().Error("Could not get the Resource group. Error: ", gerr);
    createAlertDeleteRecipesVMs(ctx, row, true, "Could not get the Resource group: " + std::to_string(row.ResourceGroupID));
    for (auto& l : links) (void)l.Delete(h);
    return true;
  }
  std::vector<std::future<void>> tasks;
  for (const auto& link : links) {
    // Each VM gets its own thread and its own context built from the shared log, database and
    // configuration. row, rg and role are captured by reference, which holds because every task is
    // waited for before this function returns. The link is copied, and the lambda is mutable so
    // that the copy can be deleted.
    tasks.push_back(std::async(std::launch::async, [&ctx, &row, &rg, &role, link = db::RecipeVM(link)]() mutable {
      app::Context own(ctx.Log(), ctx.DB(), ctx.Conf());
      auto& th = own.DB();
      auto [inst, ierr] = db::GetInstanceByClusterAndID(th, rg.ClusterID, link.VMID);
      if (ierr) {
        own.Log().Error(ierr);
        createAlertDeleteRecipesVMs(own, row, true, "Can not find and delete instance " + std::to_string(link.VMID));
        return;
      }
      auto ic = NewInstanceCtrl(own);
      // The link row goes only after this call has succeeded. A task that returns early leaves its
      // link behind, and that is how the check after the wait learns of the failure.
      if (auto derr = DeleteInstanceAndWaitDisappear(ic, rg.ID, inst.ID, role)) {
        own.Log().Error(derr);
        createAlertDeleteRecipesVMs(own, row, true, derr.Text());
        return;
      }
      (void)link.Delete(th);
    }));
  }
  for (auto& t : tasks) t.wait();
  // The tasks hand back no result, so success is judged by the links still stored: none may be
  // left. A read error counts as a failure only when ReadFailed says so.
  auto [left, err] = db::GetRecipeVMs(h, row.ID);
  if (!left.empty() || (err && db::ReadFailed(err))) {
    ctx.Log().Error("Not all instances deleted successfully. Total non deleted: ", left.size());
    createAlertDeleteRecipesVMs(ctx, row, true, "");
    return true;
  }
  createAlertDeleteRecipesVMs(ctx, row, false, "");
  return false;
}

bool deleteRecipesResourceGroup(app::Context& ctx, db::Recipe& row) {
  SetRecipeState(row, RecipeState::DeletingResourceGroup);
  saveRecipe(ctx, row);
  // The outcome goes three ways: to the log, to an alert, and to the caller as the failure flag.
  auto res = NewResourceGroupCtrl(ctx).DeleteResourceGroup(row.ResourceGroupID);
  if (res.err) {
    ctx.Log().Error(res.err);
    createAlertDeleteRecipesRG(ctx, row, true);
    return true;
  }
  createAlertDeleteRecipesRG(ctx, row, false);
  return false;
}

bool deleteRecipesDatastores(app::Context& ctx, db::Recipe& row, const db::Cluster& cluster) {
  SetRecipeState(row, RecipeState::DeletingDatastores);
  saveRecipe(ctx, row);
  bool failed = false;
  auto [links, err] = db::GetRecipeDatastoresByRecipeID(ctx.DB(), row.ID);
  // Without a readable list nothing can be shown to be deleted, so the step reports failure
  // instead of passing as empty.
  if (err && db::ReadFailed(err)) return true;
  for (auto& l : links) {
    ctx.Log().Info("Deleting recipe datastore with ID: ", l.DatastoreID);
    auto res = NewDatastoreCtrl(ctx).DeleteClusterDatastore(cluster.ID, l.DatastoreID);
    if (res.err) {
      ctx.Log().Error(res.err);
      createAlertDeleteRecipesDatastore(ctx, row, true, l.DatastoreID);
      failed = true;
      // One datastore that cannot be deleted does not stop the rest. Its link row stays, while
      // those of the deleted ones are removed.
      continue;
    }
    (void)l.Delete(ctx.DB());
    createAlertDeleteRecipesDatastore(ctx, row, false, l.DatastoreID);
  }
  return failed;
}

// Works like the datastore step: each network is tried, the link goes only after its network was
// deleted, and one failure makes the whole step return true.
bool deleteRecipeNetworks(app::Context& ctx, db::Recipe& row) {
  SetRecipeState(row, RecipeState::DeletingNetworks);
  saveRecipe(ctx, row);
  bool failed = false;
  auto [links, err] = db::GetRecipeNetworksByRecipeID(ctx.DB(), row.ID);
  if (err && db::ReadFailed(err)) return true;
  for (auto& l : links) {
    ctx.Log().Info("Deleting recipe network with ID: ", l.NetworkID);
    auto res = NewNetworkCtrl(ctx).DeleteClusterNetwork(row.ClusterID, l.NetworkID);
    if (res.err) {
      ctx.Log().Error(res.err);
      createAlertDeleteRecipesNetwork(ctx, row, true, l.NetworkID);
      failed = true;
      continue;
    }
    (void)l.Delete(ctx.DB());
    createAlertDeleteRecipesNetwork(ctx, row, false, l.NetworkID);
  }
  return failed;
}

// The keys must match those CleanupRecipeAssets and recordUnreachable write into the record; a
// kind without an entry here is logged but adds nothing to the error. The leading space keeps
// appended texts apart.
const std::map<std::string, std::string>& suffixes() {
  static const std::map<std::string, std::string> m{{"VMs", " DELETING_VMS_ERROR"},
                                                    {"RGs", " DELETING_RESOURCE_GROUP_ERROR"},
                                                    {"DSs", " DELETING_DATASTORES_ERROR"},
                                                    {"Networks", " DELETING_NETWORKS_ERROR"}};
  return m;
}

void checkRecipeDeletionStatus(app::Context& ctx, db::Recipe& row, const std::map<std::string, bool>& record) {
  // The map is walked in key order, not in the order the steps ran: if VMs and datastores both
  // failed, Error becomes " DELETING_DATASTORES_ERROR DELETING_VMS_ERROR".
  for (const auto& [kind, failed] : record) {
    if (!failed) continue;
    ctx.Log().Error("Recipe ", row.ID, " has not been deleted successfully. Error at: ", kind);
    if (auto it = suffixes().find(kind); it != suffixes().end()) row.Error += it->second;
  }
  // The decision rests on the text, not on the flags, so an Error already set on the row counts
  // too. DeleteRecipe clears it before it hands the row over. With an error the row is kept and
  // shows what failed.
  if (!row.Error.empty()) {
    SetRecipeState(row, RecipeState::DeletingError);
    saveRecipe(ctx, row);
    return;
  }
  SetRecipeState(row, RecipeState::Deleted);
  saveRecipe(ctx, row);
  if (auto err = row.Delete(ctx.DB())) ctx.Log().Error(err);
  // This has to follow the deletion of the row, because a copy that a recipe row still names is
  // kept.
  removeUnusedCopy(ctx, row.TemplateID);
}

// What a clean-up that cannot reach the cluster leaves there: every kind it would have deleted.
void recordUnreachable(app::Context& ctx, const db::Recipe& row, std::map<std::string, bool>& record,
                       const std::string& why) {
  auto& h = ctx.DB();
  if (auto [vms, e] = db::GetRecipeVMs(h, row.ID); !vms.empty()) {
    record["VMs"] = true;
    createAlertDeleteRecipesVMs(ctx, row, true, why);
  }
  // A run that used an existing group has no group, datastores or networks to clean up, so only
  // its VMs can be left behind.
  if (!row.CreatedResourceGroup) return;
  record["RGs"] = true;
  if (auto [ds, e] = db::GetRecipeDatastoresByRecipeID(h, row.ID); !ds.empty()) record["DSs"] = true;
  if (auto [nets, e] = db::GetRecipeNetworksByRecipeID(h, row.ID); !nets.empty()) record["Networks"] = true;
}

}  // namespace

// Deletes the link rows alone; the VMs, datastores and networks they point to stay on the cluster.
// It is used where no clean-up was asked for and for older executions.
void cleanupRecipeDB(app::Context& ctx, const db::Recipe& row) {
  auto& h = ctx.DB();
  auto [vms, verr] = db::GetRecipeVMs(h, row.ID);
  for (auto& l : vms) {
    ctx.Log().Info("Cleanup vmRecipe ID", l.ID);
    (void)l.Delete(h);
  }
  auto [dss, derr] = db::GetRecipeDatastoresByRecipeID(h, row.ID);
  for (auto& l : dss) {
    ctx.Log().Info("Cleanup recipeDatastore ID", l.ID);
    (void)l.Delete(h);
  }
  auto [nets, nerr] = db::GetRecipeNetworksByRecipeID(h, row.ID);
  for (auto& l : nets) {
    ctx.Log().Info("Cleanup recipeNetwork ID", l.ID);
    (void)l.Delete(h);
  }
}

// Runs as a background job after the request has returned, hence the row by value. The caller must
// have marked the recipe as being deleted: the mark built here releases that claim at the end.
void CleanupRecipeAssets(app::Context& ctx, db::Recipe row, const std::string& role) {
  // Declared first so that it is destroyed last: the final state is written, and the row possibly
  // deleted, before another deletion of this recipe can be accepted.
  DeletingMark mark{row.ID};
  app::LockedMode locked;
  std::map<std::string, bool> record;
  // Its destructor settles the outcome on each way out, the early returns included. It holds
  // references to row and record, so it must be declared after both.
  struct Judge {
    app::Context& ctx;
    db::Recipe& row;
    std::map<std::string, bool>& record;
    ~Judge() { checkRecipeDeletionStatus(ctx, row, record); }
  } judge{ctx, row, record};

  auto [cluster, cerr] = db::GetCluster(ctx.DB(), row.ClusterID);
  if (cerr) {
    ctx.Log().Error("Resource Group does not belong to any Cluster.");
    recordUnreachable(ctx, row, record, "Resource Group does not belong to any Cluster.");
    return;
  }
  if (cluster.State() != db::ClusterStatus::Enabled) {
    ctx.Log().Error("Cluster is not enabled, you need to fix the connection.");
    recordUnreachable(ctx, row, record, "Cluster is not enabled, you need to fix the connection.");
    return;
  }
  record["VMs"] = false;
  if (deleteRecipesVMs(ctx, row, role)) {
    record["VMs"] = true;
    ctx.Log().Error("Delete recipes VMs had an error...");
  }
  // VMs are deleted in either case, but the group, datastores and networks only when the run
  // created the group. A failed step does not stop the next, so one pass removes as much as it can
  // and records each kind that failed.
  if (row.CreatedResourceGroup) {
    record["RGs"] = deleteRecipesResourceGroup(ctx, row);
    if (record["RGs"]) ctx.Log().Error("Delete recipes RG had an error...");
    record["DSs"] = deleteRecipesDatastores(ctx, row, cluster);
    if (record["DSs"]) ctx.Log().Error("Delete recipes datastore had an error...");
    record["Networks"] = deleteRecipeNetworks(ctx, row);
    if (record["Networks"]) ctx.Log().Error("Delete recipes networks had an error...");
  }
  record["Recipe"] = false;
  SetRecipeState(row, RecipeState::Deleted);
  saveRecipe(ctx, row);
  ctx.Log().Info("Delete recipe " + std::to_string(row.ID) + " finished.");
}

// With clean-up, an empty result means that the background job was accepted, not that the assets
// are gone; the job's outcome shows in the recipe's state and alerts. Without clean-up the rows
// and folders are dealt with before the return.
base::Result<base::Empty> DeleteRecipe(app::Context& ctx, uint32_t recipeID, bool cleanup, const std::string& role) {
  auto& h = ctx.DB();
  auto [row, err] = db::GetRecipe(h, recipeID);
  if (err) {
    ctx.Log().Error(err);
    return {{}, errors::NewError(10113127, "Recipe not found.").WithStatus(404)};
  }
  if (!markDeleting(row.ID)) {
    ctx.Log().Error("The deletion of recipe ", row.ID, " is already running.");
    return {{}, errors::NewError(10113300, "The recipe is being deleted already.").WithStatus(409)};
  }
  // From here each return releases the claim, unless handedOver is set.
  DeletingMark mark{row.ID};
  row.RequestID = ctx.GetRequestID();
  SetRecipeState(row, RecipeState::Deleting);
  // Texts from an earlier run or a failed deletion must go, since checkRecipeDeletionStatus reads
  // a non-empty Error as a failed clean-up.
  row.Error.clear();
  saveRecipe(ctx, row);

  auto [copy, cerr] = db::GetRecipeInstalledTemplate(h, row.TemplateID);
  if (cerr) {
    ctx.Log().Error(cerr);
    return {{}, errors::NewError(10113278, "Recipe Template not found.").WithStatus(500)};
  }
  auto filesFailed = [] { return errors::NewError(10113279, "Could not delete recipe files.").WithStatus(500); };

  if (row.IsLatestExecution) {
    auto [older, oerr] = db::GetRecipesByLatestRecipeId(h, row.ID);
    for (auto& o : older) {
      // A latest execution names itself in LatestRecipeID, so the query can return the row being
      // deleted; it is handled further down.
      if (o.ID == row.ID) continue;
      // An older execution may come from another template: its folder is named by its own copy.
      auto [ocopy, ocerr] = db::GetRecipeInstalledTemplate(h, o.TemplateID);
      const auto& named = ocerr ? copy : ocopy;
      // The folder goes before the rows: if it cannot be removed, the older row is still there and
      // a repeated deletion finds it again.
      if (removeExecutionFolder(ctx, named, o.ID)) return {{}, filesFailed()};
      cleanupRecipeDB(ctx, o);
      if (auto derr = o.Delete(h)) ctx.Log().Error(derr);
      // When both rows share one copy, the main row still names it at this point, so its removal
      // is left to the end of the deletion.
      if (o.TemplateID != row.TemplateID) removeUnusedCopy(ctx, o.TemplateID);
    }
  }

  // Clean-up is honoured for the latest execution only; for an older one the request falls through
  // to the plain deletion of rows and folder.
  if (cleanup && row.IsLatestExecution) {
    ctx.Log().Info("Cleanup requested for recipe with ID ", row.ID);
    if (removeExecutionFolder(ctx, copy, row.ID)) return {{}, filesFailed()};
    // The job releases the claim through its own mark. Without this flag, returning from here
    // would free the recipe while its clean-up is still running.
    mark.handedOver = true;
    // row and role are captured by value because the job can outlive this call.
    bool started = app::StartJob(ctx, [row, role](app::Context& job, std::stop_token) {
      CleanupRecipeAssets(job, row, role);
    });
    if (!started) {
      // No job exists to release the claim, so this call takes it back and the deletion can be
      // tried again.
      mark.handedOver = false;
      return {{}, base::Error("the server takes no more background work").WithStatus(503)};
    }
    return {{}, {}};
  }
  ctx.Log().Info("Cleanup not requested for recipe with ID ", row.ID);
  cleanupRecipeDB(ctx, row);
  SetRecipeState(row, RecipeState::Deleted);
  saveRecipe(ctx, row);
  if (auto derr = row.Delete(h)) ctx.Log().Error(derr);
  removeUnusedCopy(ctx, row.TemplateID);
  // The folder is still found after removeUnusedCopy, as the path comes from the copy read into
  // memory at the start.
  if (removeExecutionFolder(ctx, copy, row.ID)) return {{}, filesFailed()};
  return {{}, {}};
}

}  // namespace models
