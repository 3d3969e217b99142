// The run of one deployment target: the template's resources and the cluster, the resource
// group when the run makes it, the application-library repository, placement, provisioning,
// the VM waits, and the playbook stage with the VMs' connections back to this server.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

#include "db/accounts/role.hpp"
#include "db/clusters/cluster.hpp"
#include "db/instances/instance.hpp"
#include "db/recipes/recipe_vm.hpp"
#include "app/mode.hpp"
#include "base/crash_point.hpp"
#include "db/db.hpp"
#include "models/accounts/permissions.hpp"
#include "models/clusters/clusters.hpp"
#include "models/instances/instances.hpp"
#include "models/instances/recipe_ssh.hpp"
#include "models/recipes/ansible.hpp"
#include "models/recipes/recipe_infrastructure.hpp"
#include "models/recipes/recipes.hpp"
#include "models/resource_groups/resource_groups.hpp"
#include "models/scheduler/repos.hpp"
#include "models/templates/templates.hpp"

namespace models {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reports the run's end to the single-run counter once, on every way out.
struct EndReport {
  std::shared_ptr<SingleRun> single;
  ~EndReport() {
    if (single) single->Done();
  }
};

// The addresses of a served VM's interfaces, in order.
std::vector<std::string> addressesOf(const Instance& vm) {
  std::vector<std::string> ips;
  if (vm.Networks)
    for (const auto& n : *vm.Networks) ips.push_back(n.IP);
  return ips;
}

uint32_t quenlorIDOf(const ApplicationInstanceInfo& vm) {
  try {
    return static_cast<uint32_t>(std::stoul(vm.QuenlorID));
  } catch (...) {
    return 0;
  }
}

// The recipe rows whose runs go on in this process.
struct Running {
  std::mutex mu;
  std::multiset<uint32_t> ids;
};
Running& running() {
  static auto& r = *new Running;
  return r;
}

}  // namespace

RunningRecipe::RunningRecipe(std::vector<uint32_t> ids) : ids_(std::move(ids)) {
  std::lock_guard<std::mutex> g(running().mu);
  for (uint32_t id : ids_) running().ids.insert(id);
}

RunningRecipe::~RunningRecipe() {
  std::lock_guard<std::mutex> g(running().mu);
  for (uint32_t id : ids_)
    if (auto it = running().ids.find(id); it != running().ids.end()) running().ids.erase(it);
}

bool runningHere(uint32_t recipeID) {
  std::lock_guard<std::mutex> g(running().mu);
  return running().ids.count(recipeID) != 0;
}

namespace {

// The cluster's internal networks, 11.1.1.0/24 and 11.1.2.0/24: addresses there are not
// reachable from this server.
bool internalIPv4(const uint8_t a[4]) { return a[0] == 11 && a[1] == 1 && (a[2] == 1 || a[2] == 2); }

// Whether the text is an address the server can reach a VM at: an IPv4 or IPv6 address (an
// IPv4 one mapped into IPv6 counts as IPv4) outside the internal networks.
bool usable(const std::string& ip) {
  uint8_t v4[4];
  if (::inet_pton(AF_INET, ip.c_str(), v4) == 1) return !internalIPv4(v4);
  uint8_t v6[16];
  if (::inet_pton(AF_INET6, ip.c_str(), v6) != 1) return false;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6, mapped, sizeof mapped) != 0 || !internalIPv4(v6 + 12);
}

}  // namespace

std::string usableAddress(const std::vector<std::string>& ips) {
  for (const auto& ip : ips)
    if (usable(ip)) return ip;
  return {};
}

base::Error createAppLibraryRepo(app::Context& ctx, uint32_t clusterID, uint32_t port) {
  const std::string& name = ctx.Conf().DefaultAppLibraryRepoName;
  auto [repos, err] = GetClusterRepos(ctx, clusterID);
  if (err) return err;
  for (const auto& r : repos) {
    if (r.RepoName == name) {
      ctx.Log().Info("The cluster " + std::to_string(clusterID) + " already has a " + name +
                     " repo , not creating another repo.");
      return {};
    }
  }
  CreateRepoOpts opts;
  opts.RepoName = name;
  opts.URL = ctx.Conf().DefaultAppLibraryRepoURL;
  auto added = AddClusterRepo(ctx, clusterID, opts);
  if (added.err) {
    ctx.Log().Error("Failed to create " + name + " repo on cluster " + std::to_string(clusterID) + " using port " +
                    std::to_string(port) + ". Err: " + added.err.Text());
    return base::Error("Failed to create repository on the cluster.");
  }
  return {};
}

namespace {

// The run of one target, as a sequence of named steps over the state they share. A step
// reports its own failure in the row and answers false, which ends the run; a step may also end
// a run that has nothing left to do (a group-only run) with false.
class recipeRun {
 public:
  recipeRun(app::Context& ctx, RecipeRunInput& in)
      : ctx_(ctx), in_(in), row_(in.row ? &*in.row : nullptr),
        here_(row_ ? std::vector<uint32_t>{row_->ID} : std::vector<uint32_t>{}), rgc_(NewResourceGroupCtrl(ctx)) {}

  void Run() {
    using Step = bool (recipeRun::*)();
    static constexpr Step steps[] = {
        &recipeRun::checkRole,        &recipeRun::readResources,   &recipeRun::readCluster,
        &recipeRun::prepareGroup,     &recipeRun::addAppLibrary,   &recipeRun::placeVMs,
        &recipeRun::readGroup,        &recipeRun::createVMs,       &recipeRun::waitVMs,
        &recipeRun::runPlaybook,
    };
    for (Step s : steps) {
      if (!(this->*s)()) return;
    }
  }

 private:
  bool checkRole();
  bool readResources();
  bool readCluster();
  bool prepareGroup();
  bool createGroup();
  bool useGivenGroup();
  bool addAppLibrary();
  bool placeVMs();
  bool readGroup();
  bool createVMs();
  bool waitVMs();
  bool runPlaybook();

  // A failure before the playbook stage: alert, "ERROR" with the request ID form, end.
  bool fail(const std::string& step, const base::Error& err) {
    if (!row_) return false;
    createFailureAlertCreateRecipe(ctx_, *row_, step, err.Text());
    SetRecipeState(*row_, RecipeState::Error);
    row_->Error = requestIDForm(*row_, err);
    saveRecipe(ctx_, *row_);
    return false;
  }
  // The two VM waits write their bare message, without the request ID.
  bool timedOut(const std::string& step, const std::string& msg) {
    ctx_.Log().Error(msg);
    createFailureAlertCreateRecipe(ctx_, *row_, step, msg);
    SetRecipeState(*row_, RecipeState::Error);
    row_->Error = msg;
    saveRecipe(ctx_, *row_);
    return false;
  }

  app::Context& ctx_;
  RecipeRunInput& in_;
  db::Recipe* const row_;
  RunningRecipe here_;
  ResourceGroupCtrl rgc_;
  RecipeResources res_;
  Cluster cluster_;
  Configuration placed_;
  ResourceGroupRecord rg_;
  std::vector<ApplicationInstanceInfo> vms_;
};

bool recipeRun::checkRole() {
  if (!db::IsAdminRole(in_.role) && in_.create) {
    // Only administrators create groups; a row handed over must not stay "BUILD" for ever.
    return fail("Resource Group", base::Error("Create RG is only supported by admin"));
  }
  return true;
}

bool recipeRun::readResources() {
  auto [resJson, rerr] = NewRecipeCtrl(ctx_).GetRecipeResources(in_.templateID, in_.role);
  base::Result<RecipeResources> parsed{};
  if (!rerr) parsed = ParseRecipeResources(resJson);
  if (rerr || parsed.err) {
    ctx_.Log().Error(rerr ? rerr : parsed.err);
    if (row_) {
      SetRecipeState(*row_, RecipeState::Error);
      row_->Error = requestIDForm(*row_, errors::NewError(10113104, "Could not find Recipe's resources."));
      saveRecipe(ctx_, *row_);
    }
    return false;
  }
  res_ = std::move(parsed.value);
  return true;
}

bool recipeRun::readCluster() {
  auto [cluster, cerr] = NewClusterCtrl(ctx_).GetCluster(in_.clusterID);
  if (cerr) {
    ctx_.Log().Error("Could not find cluster to install recipe");
    return fail("Cluster existence", cerr);
  }
  cluster_ = std::move(cluster);
  if (row_) {
    row_->ClusterID = cluster_.ID;
    saveRecipe(ctx_, *row_);
  }
  return true;
}

// The group the run works in: made now, or the one the row names. Only runs with a row go on.
bool recipeRun::prepareGroup() {
  if (in_.create) {
    if (!createGroup() || !in_.apply) return false;
  } else if (row_ && row_->ResourceGroupID) {
    if (!useGivenGroup()) return false;
  }
  return row_ != nullptr;  // only group-only runs go without a row
}

// Creates the template's group, then waits until the group has its networks.
bool recipeRun::createGroup() {
  if (row_) {
    ctx_.Log().Info(RecipeStateText(RecipeState::CreatingResourceGroup));
    SetRecipeState(*row_, RecipeState::CreatingResourceGroup);
    saveRecipe(ctx_, *row_);
  }
  auto [rgID, gerr] = CreateResourceGroup(ctx_, cluster_.ID, res_, row_, in_.templateID, in_.role);
  if (gerr) {
    ctx_.Log().Error("Failed to create RG");
    return fail("Resource Group", gerr);
  }
  if (row_) {
    row_->CreatedResourceGroup = true;
    row_->ResourceGroupID = rgID;
    saveRecipe(ctx_, *row_);
  }
  const int64_t reads = std::max<int64_t>(ctx_.Conf().InstancesGetIPTimeout, 0) + 1;
  for (int64_t i = 0; i < reads; ++i) {
    auto [rg, err] = rgc_.GetResourceGroupRecord(rgID, in_.role);
    if (!err && !rg.Networks.empty()) return true;
    if (i + 1 < reads) ctx_.Clock().Pause(std::chrono::seconds(60));
  }
  const std::string msg = "Reached timeout while trying to get Network IP of instance";
  ctx_.Log().Error(msg);
  return fail("Instance Network IP", base::Error(msg));
}

bool recipeRun::useGivenGroup() {
  if (!HasPermissionAtRG(in_.role, row_->ResourceGroupID)) {
    auto err = errors::NewError(10100002, "You are not allowed to access the Resource Group and its resources.");
    ctx_.Log().Error(err);
    SetRecipeState(*row_, RecipeState::Error);
    row_->Error = requestIDForm(*row_, err);
    saveRecipe(ctx_, *row_);
    return false;
  }
  row_->CreatedResourceGroup = false;
  saveRecipe(ctx_, *row_);
  return true;
}

bool recipeRun::addAppLibrary() {
  if (auto err = createAppLibraryRepo(ctx_, cluster_.ID, cluster_.Port)) {
    ctx_.Log().Error("Could not create the appLibrary repo on the cluster, err: ", err);
    return fail("Create AppLibrary Repo", err);
  }
  return true;
}

bool recipeRun::placeVMs() {
  auto [placed, perr] = verifyConfiguration(ctx_, row_->ResourceGroupID, in_.role, cluster_.ID, cluster_, res_);
  if (perr) return fail("Verify Configuration", perr);
  placed_ = std::move(placed);
  return true;
}

bool recipeRun::readGroup() {
  auto [rg, gerr] = rgc_.GetResourceGroupRecord(row_->ResourceGroupID, in_.role);
  if (gerr) {
    ctx_.Log().Error("Failed to create configuration: ", gerr);
    ctx_.Log().Error("Could not get resource group");
    return fail("Get Resource Group", gerr);
  }
  rg_ = std::move(rg);
  return true;
}

bool recipeRun::createVMs() {
  auto [vms, verr] = createConfiguration(ctx_, placed_.Instances, rg_, cluster_, *row_, in_.role);
  if (verr) {
    ctx_.Log().Error("Failed to create configuration: ", verr);
    ctx_.Log().Error("Reached timeout while trying to create instance");
    return fail("Create Configuration", verr);
  }
  vms_ = std::move(vms);
  base::CrashPoint("recipes.run.vms_created");
  return true;
}

// Until every VM is active and has an address this server can reach.
bool recipeRun::waitVMs() {
  SetRecipeState(*row_, RecipeState::WaitingVMsBeActive);
  saveRecipe(ctx_, *row_);
  auto ic = NewInstanceCtrl(ctx_);
  for (auto& vm : vms_) {
    const uint32_t qid = quenlorIDOf(vm);
    const int64_t activeReads = std::max<int64_t>(ctx_.Conf().CreateInstanceTimeoutMins, 0) + 1;
    bool active = false;
    for (int64_t i = 0; i < activeReads; ++i) {
      auto [served, err] = ic.getInstanceByQuenlorID(qid, row_->ResourceGroupID, in_.role);
      if (!err && db::ParseInstanceState(served.State) == db::InstanceState::Active) {
        active = true;
        break;
      }
      if (i + 1 < activeReads) ctx_.Clock().Pause(std::chrono::seconds(60));
    }
    if (!active) return timedOut("Create instance", "Reached timeout while trying to create instance");
    const int64_t ipReads = std::max<int64_t>(ctx_.Conf().InstancesGetIPTimeout, 0) + 1;
    std::string ip;
    for (int64_t i = 0; i < ipReads; ++i) {
      auto [served, err] = ic.getInstanceByQuenlorID(qid, row_->ResourceGroupID, in_.role);
      if (!err) ip = usableAddress(addressesOf(served));
      if (!ip.empty()) break;
      if (i + 1 < ipReads) ctx_.Clock().Pause(std::chrono::seconds(1));
    }
    if (ip.empty()) {
      return timedOut("Instance Network IP", "Reached timeout while trying to get Network IP of instance");
    }
    vm.IPs.push_back(ip);
  }
  return true;
}

bool recipeRun::runPlaybook() {
  SetRecipeState(*row_, RecipeState::InstallingApplications);
  saveRecipe(ctx_, *row_);
  nlohmann::ordered_json logged = vms_;
  ctx_.Log().Info("Recipe VMs: ", logged.dump());
  // The run's end is reported only after the playbook stage (or the hand-over).
  RunDocker(ctx_, std::move(vms_), res_.Configuration.RecipeType, cluster_.ID, *row_, in_.single, nullptr);
  return true;
}

}  // namespace

void CreateRecipe(app::Context& ctx, RecipeRunInput in) {
  app::LockedMode locked;
  EndReport report{in.single};
  recipeRun(ctx, in).Run();
}

base::Result<quenlorRecipe> establishJORVtoInstanceConnection(app::Context& ctx,
                                                              const std::vector<ApplicationInstanceInfo>& vms,
                                                              const std::string& recipeType, uint32_t clusterID,
                                                              uint32_t recipeID, std::shared_ptr<bool> reExec) {
  auto [cl, err] = db::GetCluster(ctx.DB(), clusterID);
  if (err) {
    ctx.Log().Error("Can not find cluster. Err: ", err);
    return {{}, base::Error("ClusterID " + std::to_string(clusterID) + " does not exist.")};
  }
  quenlorRecipe target;
  target.Name = recipeType;
  target.Instances = vms;
  target.ClusterID = cl.ID;
  target.RecipeID = recipeID;
  target.ReExecRecipe = reExec;
  nlohmann::ordered_json logged = target;
  ctx.Log().Info("Recipe target: ", logged.dump());

  uint32_t rgID = 0;
  if (auto [row, rerr] = db::GetRecipe(ctx.DB(), recipeID); !rerr) rgID = row.ResourceGroupID;
  auto [entries, terr] = createTunnelFromVMsToJorv(ctx, target, reExec && *reExec, rgID);
  if (terr) {
    ctx.Log().Error("Create JORV to instances connections failed with error: ", terr);
    return {{}, base::Error("CreateJORVToInstancesConnections returns an error: " + terr.Text())};
  }
  for (const auto& e : entries) {
    if (!e.Error.empty()) {
      ctx.Log().Error("Instance (quenlor id):", e.InstanceID, " return an error: ", e.Error);
      return {{}, base::Error("Create JORV to Instance (quenlor id):" + std::to_string(e.InstanceID) +
                              "connection failed with error : " + e.Error)};
    }
    for (auto& vm : target.Instances) {
      if (vm.QuenlorID != std::to_string(e.InstanceID)) continue;
      vm.Username = e.Username;
      vm.ReservedPort = e.ReservedPort ? static_cast<int>(*e.ReservedPort) : 0;
      break;
    }
  }
  return {std::move(target), {}};
}

base::Error deleteInstanceToJORVConnection(app::Context& ctx, const std::vector<ApplicationInstanceInfo>& vms) {
  const int64_t attempts = ctx.Conf().DeleteInstanceToJORVConnectionRetries;
  base::Error first;
  for (const auto& vm : vms) {
    bool removed = false;
    for (int64_t a = 0; a < attempts && !removed; ++a) {
      auto res = DeleteTunnelFromVMToJORV(ctx, vm.ID);
      removed = res.ok();
    }
    if (removed) continue;
    // The other VMs' connections are still removed: a failing VM must not leave them open.
    ctx.Log().Error("Failed to delete Instance ", vm.ID, " connection");
    if (!first) first = base::Error("Failed to delete Instance " + std::to_string(vm.ID) + " connection");
  }
  return first;
}

void RunDocker(app::Context& ctx, std::vector<ApplicationInstanceInfo> vms, std::string recipeType, uint32_t clusterID,
               db::Recipe& row, std::shared_ptr<SingleRun> single, std::shared_ptr<bool> reExec) {
  recipeType = lower(std::move(recipeType));
  RunningRecipe here({row.ID});
  auto failStage = [&](const std::string& text) {
    createFailureAlertCreateRecipe(ctx, row, "Application install", text);
    row.Error = text;
    SetRecipeState(row, RecipeState::PlaybookExecutionError);
    saveRecipe(ctx, row);
    if (auto derr = deleteInstanceToJORVConnection(ctx, vms)) {
      row.Error += derr.Text();
      saveRecipe(ctx, row);
    }
  };
  auto [target, err] = establishJORVtoInstanceConnection(ctx, vms, recipeType, clusterID, row.ID, reExec);
  if (err) {
    ctx.Log().Error("Failed to establish JORV to Instance Connection. ", err);
    // Connections that were opened before the failure are removed in every mode.
    return failStage(err.Text());
  }
  base::CrashPoint("recipes.run.connected");
  if (single) {
    if (!single->Put(std::move(target))) {
      ctx.Log().Error("The single playbook run has ended already.");
      failStage("The single playbook run has ended already.");
    }
    return;
  }
  if (auto aerr = ApplyRecipe(ctx, {target})) {
    ctx.Log().Error("Can not Apply recipe. Error: ", aerr);
    return failStage(aerr.Text());
  }
  // The stage wrote statuses into the stored row: go on from what is stored.
  if (auto [fresh, ferr] = db::GetRecipe(ctx.DB(), row.ID); !ferr) row = fresh;
  if (auto derr = deleteInstanceToJORVConnection(ctx, vms)) {
    row.Error += derr.Text();
    SetRecipeState(row, RecipeState::ConnectionWarning);
    saveRecipe(ctx, row);
    return;
  }
  SetRecipeState(row, RecipeState::Active);
  saveRecipe(ctx, row);
  ctx.Log().Info("Recipe created properly");
}

void RunDockerSingleAnsible(app::Context& ctx, std::shared_ptr<SingleRun> single) {
  std::vector<quenlorRecipe> collected;
  while (auto t = single->Take()) collected.push_back(std::move(*t));
  std::vector<uint32_t> ids;
  for (const auto& t : collected) ids.push_back(t.RecipeID);
  RunningRecipe here(std::move(ids));
  auto aerr = ApplyRecipe(ctx, collected);
  for (const auto& t : collected) {
    auto [row, err] = db::GetRecipe(ctx.DB(), t.RecipeID);
    if (err) continue;
    // The connections the runs opened for this playbook are closed again.
    auto derr = deleteInstanceToJORVConnection(ctx, t.Instances);
    if (aerr) {
      SetRecipeState(row, RecipeState::PlaybookExecutionError);
      row.Error = "Error: " + aerr.Text();
      if (derr) row.Error += derr.Text();
    } else if (derr) {
      SetRecipeState(row, RecipeState::ConnectionWarning);
      row.Error = derr.Text();
    } else {
      SetRecipeState(row, RecipeState::Active);
      row.Error.clear();
    }
    saveRecipe(ctx, row);
  }
}

void EndRecipeRunsCutShort(app::Context& ctx) {
  RemoveCutShortContainers(ctx);
  // A run lives in the process that started it: after a restart no run goes on with these.
  static_assert(std::size(kRecipeRunningStates) == 8, "one placeholder per running state");
  const auto& r = kRecipeRunningStates;
  auto [rows, err] = db::getList<db::Recipe>(
      ctx.DB(), "recipes", "`status` IN (?, ?, ?, ?, ?, ?, ?, ?)", db::kLowestID,
      {RecipeStateText(r[0]), RecipeStateText(r[1]), RecipeStateText(r[2]), RecipeStateText(r[3]),
       RecipeStateText(r[4]), RecipeStateText(r[5]), RecipeStateText(r[6]), RecipeStateText(r[7])});
  if (err) {
    if (!err.IsNotFound()) ctx.Log().Error("The recipe runs of an earlier start are not looked for: ", err);
    return;
  }
  const std::string msg = "The run was cut short by a restart of the server.";
  for (auto& row : rows) {
    if (runningHere(row.ID)) continue;
    ctx.Log().Error("Recipe ", row.ID, " was ", row.Status, " when the server stopped: it is marked failed");
    const bool playbook = AtPlaybookStage(RecipeStateOf(row));
    createFailureAlertCreateRecipe(ctx, row, playbook ? "Application install" : "Server restart", msg);
    if (!playbook) {
      SetRecipeState(row, RecipeState::Error);
      row.Error = requestIDForm(row, base::Error(msg));
      saveRecipe(ctx, row);
      continue;
    }
    SetRecipeState(row, RecipeState::PlaybookExecutionError);
    row.Error = msg;
    saveRecipe(ctx, row);
    // The VMs' connections back to this server hold ports on the cluster: they go too.
    std::vector<ApplicationInstanceInfo> vms;
    if (auto [links, lerr] = db::GetRecipeVMs(ctx.DB(), row.ID); !lerr)
      for (const auto& l : links) vms.push_back(ApplicationInstanceInfo{.ID = l.VMID});
    if (auto derr = deleteInstanceToJORVConnection(ctx, vms)) {
      row.Error += derr.Text();
      saveRecipe(ctx, row);
    }
  }
}

}  // namespace models
