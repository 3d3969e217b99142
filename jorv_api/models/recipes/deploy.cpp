// Deployment requests: which targets the caller may deploy to, one recipe row per run written
// before any run starts, and the runs started (normal mode, or single-run mode with one
// playbook for all targets).
#include "base/crash_point.hpp"
#include "db/templates/recipe_template_permission.hpp"
#include "app/jobs.hpp"
#include "ids/uuid.hpp"
#include "models/accounts/permissions.hpp"
#include "models/aws_clusters/aws_build.hpp"
#include "models/recipes/recipes.hpp"
#include "db/accounts/role.hpp"

namespace models {

namespace {

// What the request does for one target, decided once: a run (with or without a row) or an
// answered refusal. Deciding once means a permission that changes while the request is served
// can never start a run that has no row.
struct Step {
  enum Kind { kRun, kGroupOnly, kEntry, kNewCluster } kind = kEntry;
  uint32_t clusterID = 0;
  uint32_t rgID = 0;  // 0: the run creates the group
  bool create = false;
  RecipeStatus entry;  // kEntry: the answer
  NewCluster newCluster;  // kNewCluster: the cluster to build (with a row when `create`)
};

RecipeStatus refused(uint32_t status, std::string text) { return RecipeStatus{0, status, std::move(text)}; }

std::string rgRefusal() {
  return errors::NewError(10100002, "You are not allowed to access the Resource Group and its resources.").Text();
}

std::vector<Step> plan(const CreateResources& body, const std::string& role, bool singleRun) {
  std::vector<Step> steps;
  const bool admin = db::IsAdminRole(role);
  for (const auto& t : body.ClustersInfrastructure) {
    if (admin) {
      if (t.CreateRGApplyRecipe) {
        steps.push_back({Step::kRun, t.ClusterID, 0, true, {}});
      } else if (t.CreateRGOnly) {
        steps.push_back({Step::kGroupOnly, t.ClusterID, 0, true, {}});
      }
    } else if (t.CreateRGApplyRecipe) {
      steps.push_back({Step::kEntry, 0, 0, false, refused(403, "Create RG and apply recipe is only supported by admin")});
    } else if (t.CreateRGOnly) {
      steps.push_back({Step::kEntry, 0, 0, false, refused(403, "Create RG is only supported by admin")});
    }
    for (uint32_t rg : t.ResourceGroupIDs) {
      if (HasPermissionAtRG(role, rg)) {
        steps.push_back({Step::kRun, t.ClusterID, rg, false, {}});
      } else {
        // A refused group is a refused right (403), not a missing login (401).
        steps.push_back({Step::kEntry, 0, 0, false, refused(403, rgRefusal())});
      }
    }
  }
  if (singleRun) return steps;
  for (const auto& n : body.NewClustersInfrastructure) {
    if (!admin) {
      steps.push_back({Step::kEntry, 0, 0, false, refused(400, "Create a new AWS cluster is only supported by admin")});
      continue;
    }
    // With "create_rg_apply_recipe" the run has a row; without it only the cluster is built.
    steps.push_back({Step::kNewCluster, 0, 0, n.CreateRGApplyRecipe, {}, n});
  }
  return steps;
}

size_t runsOf(const std::vector<Step>& steps) {
  size_t n = 0;
  for (const auto& s : steps)
    if (s.kind == Step::kRun || (s.kind == Step::kNewCluster && s.create)) ++n;
  return n;
}

base::Result<std::vector<db::Recipe>> makeRows(app::Context& ctx, const CreateResources& body, uint32_t templateID,
                                               const std::string& role, bool singleRun, size_t count) {
  auto [copy, err] = createRecipeInstalledTemplateDBEntry(ctx, templateID, role);
  if (err) return {{}, err};
  std::vector<db::Recipe> rows;
  std::string id = uuid::NewUUIDV4();
  for (size_t i = 0; i < count; ++i) {
    if (!singleRun) id = uuid::NewUUIDV4();
    db::Recipe r;
    r.ExecutionName = body.ExecutionName;
    r.TemplateID = copy.ID;
    r.FirstExecutionTemplateID = copy.ID;
    SetRecipeState(r, RecipeState::Build);
    r.RequestID = ctx.GetRequestID();
    r.ExecutionUUID = id;
    r.IsLatestExecution = true;
    // A run must not start on a row that was not stored.
    if (auto cerr = r.Create(ctx.DB())) {
      ctx.Log().Error(cerr);
      return {{}, cerr.WithStatus(500)};
    }
    r.LatestRecipeID = r.ID;
    saveRecipe(ctx, r);
    rows.push_back(std::move(r));
  }
  base::CrashPoint("recipes.run.rows_written");
  return {std::move(rows), {}};
}

base::Error execRight(app::Context& ctx, uint32_t templateID, const std::string& role) {
  auto [perm, err] = db::GetRecipeTemplatePermissionByTemplateIDAndRole(ctx.DB(), templateID, role);
  if (err || !perm.Exec) {
    return errors::NewError(10113169, "You are not allowed to access Recipe Template for execute.").WithStatus(403);
  }
  return {};
}

// Starts a run in the background; a run the pool cannot take ends its row at once.
void startRun(app::Context& ctx, RecipeRunInput in) {
  auto single = in.single;
  auto row = in.row;
  bool started = app::StartJob(ctx, [in = std::move(in)](app::Context& job, std::stop_token) mutable {
    CreateRecipe(job, std::move(in));
  });
  if (started) return;
  ctx.Log().Error("The server takes no more background work: the recipe run does not start.");
  if (row) {
    SetRecipeState(*row, RecipeState::Error);
    row->Error = requestIDForm(*row, base::Error("the server takes no more background work"));
    saveRecipe(ctx, *row);
  }
  if (single) single->Done();
}

// Ends a new cluster's row with the bare message and a failure alert.
void newClusterFailed(app::Context& ctx, std::optional<db::Recipe>& row, const std::string& step,
                      const std::string& text) {
  if (!row) return;
  SetRecipeState(*row, RecipeState::Error);
  row->Error = text;
  createFailureAlertCreateRecipe(ctx, *row, step, text);
  saveRecipe(ctx, *row);
}

}  // namespace

void createRecipeNewAWScluster(app::Context& ctx, std::optional<db::Recipe> row, uint32_t templateID,
                               const std::string& role, const NewCluster& n) {
  const auto& log = ctx.Log();
  log.Info("region:", n.Region);
  if (!db::IsAdminRole(role)) {
    log.Info("Create New AWS cluster is permited only for admin users");
    return;
  }
  Cluster req;
  req.Name = n.Name;
  req.Host = "aws";
  req.ExecutionProviderID = n.ExecutionProviderID;
  req.Region = n.Region;
  req.Zone = n.AvailabilityZone;
  std::vector<VMNodeType> nodes;
  for (int64_t i = 0; i < n.NumberOfNodes; ++i) {
    nodes.push_back(VMNodeType{i == 0 ? "primary" : "secondary", n.NodeType, {}});
  }
  if (!nodes.empty()) log.Info("node type: ", nodes.front().NodeType, " ", nodes.front().VMType);
  req.VMNodeTypes = nodes;
  auto [cluster, err] = CreateCluster(ctx, req, row);
  if (err) {
    log.Error("Failed to create cluster");
    newClusterFailed(ctx, row, "AWS cluster creation", errors::AsJson(err) ? errors::AsJson(err)->Message : err.Text());
    return;
  }
  log.Info("Try to create cluster");
  const int64_t checks = ctx.Conf().CreateClusterTimeout + 1;
  bool enabled = false;
  for (int64_t i = 0; i < checks && !enabled; ++i) {
    log.Info("Checking if cluster is created");
    // A failed read counts as not enabled yet.
    auto [current, rerr] = db::GetCluster(ctx.DB(), cluster.ID);
    enabled = !rerr && current.State() == db::ClusterStatus::Enabled;
    if (!enabled && i + 1 < checks) ctx.Clock().Pause(std::chrono::seconds(30));
  }
  if (!enabled) {
    log.Error("Reached timeout while trying to create cluster");
    newClusterFailed(ctx, row, "AWS cluster", "Reached timeout while trying to create cluster");
    return;
  }
  if (row) {
    row->ClusterID = cluster.ID;
    saveRecipe(ctx, *row);
  }
  if (n.CreateRGApplyRecipe || n.CreateRGOnly) {
    startRun(ctx, RecipeRunInput{templateID, role, cluster.ID, true, n.CreateRGApplyRecipe, row, nullptr});
  }
}

namespace {

int answerStatus(const std::vector<RecipeStatus>& entries) {
  if (entries.size() >= 2) return 207;
  // One refused target is no success.
  if (entries.size() == 1 && entries[0].Status >= 400) return 207;
  return 200;
}

}  // namespace

base::Result<std::vector<db::Recipe>> CreateRecipeDBentries(app::Context& ctx, const CreateResources& body,
                                                            uint32_t templateID, const std::string& role,
                                                            bool singleRun) {
  return makeRows(ctx, body, templateID, role, singleRun, runsOf(plan(body, role, singleRun)));
}

base::Result<DeployAnswer> CreateRecipes(app::Context& ctx, const CreateResources& body, uint32_t templateID,
                                         const std::string& role) {
  if (body.ClustersInfrastructure.empty() && body.NewClustersInfrastructure.empty()) {
    return {{}, errors::NewError(10113128, "Invalid Request data provided.").WithStatus(422)};
  }
  if (auto err = execRight(ctx, templateID, role)) return {{}, err};
  auto steps = plan(body, role, false);
  auto [rows, rerr] = makeRows(ctx, body, templateID, role, false, runsOf(steps));
  if (rerr) {
    ctx.Log().Error("Can not create Recipe DB entries");
    return {{}, rerr};
  }
  DeployAnswer out;
  size_t next = 0;
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::kEntry:
        out.entries.push_back(s.entry);
        break;
      case Step::kGroupOnly:
        // The request waits for the group and its network.
        CreateRecipe(ctx, RecipeRunInput{templateID, role, s.clusterID, true, false, std::nullopt, nullptr});
        break;
      case Step::kRun: {
        db::Recipe row = rows[next++];
        if (!s.create) {
          row.ClusterID = s.clusterID;
          row.ResourceGroupID = s.rgID;
        }
        out.entries.push_back(RecipeStatus{row.ID, s.create ? 202u : 200u, std::nullopt});
        startRun(ctx, RecipeRunInput{templateID, role, s.clusterID, s.create, s.create, row, nullptr});
        break;
      }
      case Step::kNewCluster: {
        std::optional<db::Recipe> row;
        if (s.create) {
          row = rows[next++];
          out.entries.push_back(RecipeStatus{row->ID, 202u, std::nullopt});
        }
        NewCluster n = s.newCluster;
        bool started = app::StartJob(ctx, [row, templateID, role, n](app::Context& job, std::stop_token) {
          createRecipeNewAWScluster(job, row, templateID, role, n);
        });
        if (!started) {
          ctx.Log().Error("The server takes no more background work: the new cluster is not built.");
          newClusterFailed(ctx, row, "AWS cluster creation", "the server takes no more background work");
        }
        break;
      }
    }
  }
  out.status = answerStatus(out.entries);
  return {std::move(out), {}};
}

base::Result<DeployAnswer> CreateRecipesSingleAnsible(app::Context& ctx, const CreateResources& body,
                                                      uint32_t templateID, const std::string& role) {
  if (auto err = execRight(ctx, templateID, role)) return {{}, err};
  auto steps = plan(body, role, true);
  auto [rows, rerr] = makeRows(ctx, body, templateID, role, true, runsOf(steps));
  if (rerr) {
    ctx.Log().Error("Can not create Recipe DB entries");
    return {{}, rerr};
  }
  auto single = std::make_shared<SingleRun>();
  // The request counts as one run until it has started them all, so the queue cannot close
  // early; the collector and the closing task start first, so that runs waiting to hand over
  // their targets never hold every worker while the collector waits for one.
  single->Add();
  bool collecting = app::StartJob(ctx, [single](app::Context& job, std::stop_token) { RunDockerSingleAnsible(job, single); });
  if (!collecting || !app::StartJob(ctx, [single](app::Context&, std::stop_token) { single->CloseWhenDone(); })) {
    ctx.Log().Error("The server takes no more background work: the single playbook run does not start.");
    single->Close();
  }
  DeployAnswer out;
  size_t next = 0;
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::kEntry:
        out.entries.push_back(s.entry);
        break;
      case Step::kGroupOnly:
        startRun(ctx, RecipeRunInput{templateID, role, s.clusterID, true, false, std::nullopt, nullptr});
        break;
      case Step::kNewCluster:
        break;  // single-run mode builds no new cluster
      case Step::kRun: {
        db::Recipe row = rows[next++];
        if (!s.create) {
          row.ClusterID = s.clusterID;
          row.ResourceGroupID = s.rgID;
        }
        single->Add();
        out.entries.push_back(RecipeStatus{row.ID, 200u, std::nullopt});
        startRun(ctx, RecipeRunInput{templateID, role, s.clusterID, s.create, s.create, row, single});
        break;
      }
    }
  }
  single->Done();
  out.status = 207;
  return {std::move(out), {}};
}

}  // namespace models
