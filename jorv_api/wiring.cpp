#include "wiring.hpp"

#include "app/auth.hpp"
#include "app/context.hpp"
#include "app/middlewares.hpp"
#include "app/root.hpp"
#include "app/tasks.hpp"
#include "confs/confs.hpp"
#include "db/db.hpp"
#include "handlers/routes.hpp"
#include "handlers/templates/uploads.hpp"
#include "handlers/uploads.hpp"
#include "log/uxlog.hpp"
#include "models/appliance/db_backups.hpp"
#include "models/appliance/jorv2_sessions.hpp"
#include "models/appliance/support_sessions.hpp"
#include "models/appliance/tessik.hpp"
#include "models/backups/backups.hpp"
#include "models/backups/moves.hpp"
#include "models/backups/scheduled_snapshots.hpp"
#include "models/clusters/cluster_lifecycle.hpp"
#include "models/clusters/cluster_probe.hpp"
#include "models/clusters/clusters.hpp"
#include "models/clusters/cores.hpp"
#include "models/clusters/nodes.hpp"
#include "models/instances/instance_serving.hpp"
#include "models/instances/instances.hpp"
#include "models/aws_clusters/aws_build.hpp"
#include "models/providers/providers.hpp"
#include "models/recipes/recipes.hpp"
#include "models/resource_groups/dhcp_subnets.hpp"
#include "models/resource_groups/networks.hpp"
#include "models/resource_groups/pci_devs.hpp"
#include "models/resource_groups/plt_devs.hpp"
#include "models/resource_groups/group_serving.hpp"
#include "models/resource_groups/resource_groups.hpp"
#include "models/scheduler/repos.hpp"
#include "models/storage/datastores.hpp"
#include "models/storage/disks.hpp"
#include "models/storage/flavors.hpp"
#include "models/storage/images.hpp"
#include "models/storage/vdisks.hpp"
#include "models/templates/template_tasks.hpp"
#include "models/templates/templates.hpp"
#include "mycrypto/mycrypto.hpp"
#include "peer/pulls.hpp"

namespace wiring {

namespace {

// The scheduler's tasks, in the order in which the scheduler runs them (models/scheduler/
// scheduler.cpp names them): the repairs after a restart first, each after the one before it
// (the cluster adds cut short are removed before the AWS builds are marked, the database
// backups, recipe runs and recipe templates after them), then the template library, the
// scheduled snapshots and the zones, then the periodic ones.
void tasks() {
  using app::RegisterSchedulerTask;
  RegisterSchedulerTask("UpdateMovesAfterJorvRestart", &models::UpdateMovesAfterJorvRestart);
  RegisterSchedulerTask("UpdateClustersStatusAfterJorvRestart", &models::UpdateClustersStatusAfterJorvRestart);
  RegisterSchedulerTask("RemoveUnfinishedClusterAdds", &models::RemoveUnfinishedClusterAdds);
  RegisterSchedulerTask("MarkInterruptedAWSBuilds", &models::MarkInterruptedAWSBuilds);
  RegisterSchedulerTask("RemoveUnfinishedDBBackups", &models::RemoveUnfinishedDBBackups);
  RegisterSchedulerTask("EndRecipeRunsCutShort", &models::EndRecipeRunsCutShort);
  RegisterSchedulerTask("RepairRecipeTemplatesAfterJorvRestart", &models::RepairRecipeTemplatesAfterJorvRestart);
  RegisterSchedulerTask("AddDefaultRecipeTemplateRepo", &models::AddDefaultRecipeTemplateRepo);
  RegisterSchedulerTask("UpdateRecipeTemplates", &models::UpdateRecipeTemplates);
  RegisterSchedulerTask("StartAllScheduledSnapshots", &models::StartAllScheduledSnapshots);
  RegisterSchedulerTask("UpdateAvailabilityZones", [](app::Context& ctx) { (void)models::UpdateAvailabilityZones(ctx); });
  RegisterSchedulerTask("CheckScheduledSnapshots", &models::CheckScheduledSnapshots);
  RegisterSchedulerTask("RemoveExpiredUploads", [](app::Context&) { (void)handlers::RemoveExpiredUploads(); });
  RegisterSchedulerTask("CreateDBBackup", &models::CreateDBBackup);
  RegisterSchedulerTask("SyncTemplates", &models::SyncTemplates);
}

// The hooks through which the cluster, node and instance code reach the subsystems above them.
// The instances' serving wraps the platform devices' store, which is made on first use.
void hooks() {
  models::InstallJorv2SessionTeardown();
  models::InstallResourceGroupServing();
  models::InstallInstanceServing();
}

void uploadHooks() {
  handlers::RegisterHook("RecipeTemplatePreUpload", &handlers::RecipeTemplatePreUpload);
  handlers::RegisterHook("RecipeTemplatePreFinishUpload", &handlers::RecipeTemplatePreFinishUpload);
  handlers::RegisterHook("RecipeTemplateFilePreUpload", &handlers::RecipeTemplateFilePreUpload);
  handlers::RegisterHook("RecipeTemplateFilePreFinishUpload", &handlers::RecipeTemplateFilePreFinishUpload);
}

}  // namespace

void Pulls() {
  using peer::RegisterPull;
  // A cluster's sync: the probe (twice), the support session and the nodes, then the assets in
  // models::AssetPulls' order.
  RegisterPull("UpdateClusters", &models::UpdateClusters);
  RegisterPull("UpdateSupportSessionForCluster", &models::UpdateSupportSessionForCluster);
  RegisterPull("UpdateNodesForCluster", &models::UpdateNodesForCluster);
  RegisterPull("UpdateFlavorsForCluster", &models::UpdateFlavorsForCluster);
  RegisterPull("UpdateReposForCluster", &models::UpdateReposForCluster);
  RegisterPull("UpdateNetworksForCluster", &models::UpdateNetworksForCluster);
  RegisterPull("UpdateDatastoresForCluster", &models::UpdateDatastoresForCluster);
  RegisterPull("UpdateDisksForCluster", &models::UpdateDisksForCluster);
  RegisterPull("UpdatePCIDevsForCluster", &models::UpdatePCIDevsForCluster);
  RegisterPull("UpdatePLTDevsForCluster", &models::UpdatePLTDevsForCluster);
  RegisterPull("UpdateResourceGroupsForCluster", &models::UpdateResourceGroupsForCluster);
  RegisterPull("UpdateCoresForCluster", &models::UpdateCoresForCluster);
  RegisterPull("UpdateImagesForCluster", &models::UpdateImagesForCluster);
  RegisterPull("UpdateInstancesForCluster", &models::UpdateInstancesForCluster);
  RegisterPull("UpdateVDisksForCluster", &models::UpdateVDisksForCluster);
  RegisterPull("UpdateTessikMessagesForCluster", &models::UpdateTessikMessagesForCluster);
  RegisterPull("UpdateDHCPSubnetsForCluster", &models::UpdateDHCPSubnetsForCluster);
}

void Parts() {
  app::SetRoot({.db = &db::DBHandle, .conf = &confs::Conf, .clock = &app::SystemClock()});
  mycrypto::UseKeyFilesOf(&confs::Conf);
  hooks();
  Pulls();
  tasks();
  uploadHooks();
}

base::Error Routes(web::Router& root) {
  // Root (covers REST, uploads and WebSocket paths), outermost first: authentication, then
  // panic recovery. Authentication and its 401 run on the I/O thread; the hand-off passes the
  // rest of the chain to the handler pool (or the CPU pool, for routes that ask for it).
  root.Use(app::JwtAuthentication);
  root.Use(web::HandOff());
  root.Use(app::Recovery);
  root.Use(app::CheckAccount);

  // REST part: request logger, connection-close and JSON headers, maintenance check; the
  // admin-only check wraps the single handler of each admin route.
  web::Router& api = root.PathPrefix("/api");
  web::Middleware admin_only = app::Secure;
  handlers::RegisterRestRoutes(api, admin_only, app::RefuseNonAdmin);
  api.Use(uxlog::HttpLogger);
  api.Use(handlers::CloseConnectionMiddleware);
  api.Use(app::CheckMaintenanceMode);

  // Upload part, offered a request only when no REST route matched: request logger and
  // maintenance check, no connection-close.
  web::Router& uploads = root.PathPrefix("/api");
  if (base::Error err = handlers::Mount(uploads)) return err;
  uploads.Use(uxlog::HttpLogger);
  uploads.Use(app::CheckMaintenanceMode);

  // WebSocket part: no middleware of its own.
  web::Router& ws = root.PathPrefix("/ws");
  handlers::RegisterWebSocketRoutes(ws);
  return {};
}

}  // namespace wiring
