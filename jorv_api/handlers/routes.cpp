// The route table: every REST route of the server in the order it is tried, with its handler
// and both of its flags, and the console paths (their socket handlers are found by name).
#include "handlers/routes.hpp"

#include <array>

#include "handlers/instances/console.hpp"
#include "handlers/handler.hpp"
#include "handlers/handlers.hpp"

namespace handlers {

namespace {

// The last two fields of a row are plain bools, admin first and cpu_heavy second, so the compiler
// accepts them in the wrong order and only these names show which is which. admin and cpu are both
// true, any_role and io are both false: a row ending in "io, admin" would compile as a route open
// to every role that runs on the CPU pool.
constexpr bool admin = true;
// Leaves out the admin wrap and the admin check on the head, and says nothing more. POST /login
// carries it too, so the flag does not mean that the caller has already logged in.
constexpr bool any_role = false;
// Carried by four rows: the three that create a user, edit a user or change a password, and POST
// /clusters. The whole handler then runs on that pool. POST /login hashes as well but stays on io,
// because its handler may have to wait first and moves just the hashing to the CPU pool.
constexpr bool cpu = true;  // runs on the CPU pool
// The default for a new row. RegisterRestRoutes sets no pool for it, so the route keeps the one
// that a fresh web::RouteOptions names, which is the handler pool.
constexpr bool io = false;  // runs on the handler pool

// A row names its handler by the function (declared in handlers.hpp), or by its name alone while
// the handler is not built.
#define BUILT(fn) #fn, &handlers::fn
// Both macros fill two neighbouring fields of a Route, handler and fn, from one word, so the name
// in a 501 answer cannot drift from the function. BUILT needs fn to be declared in namespace
// handlers, so a misspelt name stops the build. Here fn is only turned into a string, so nothing
// needs to be declared, and the null pointer makes RegisterRestRoutes register the 501 answer for
// that row.
#define NOT_BUILT(fn) #fn, nullptr

// Order matters where two rows of one method fit the same path: the first one wins. GET
// /clusters/host_info must stand above GET /clusters/{id}, or it would be answered as a cluster
// with the id host_info. PUT /instances/{id}/{action} fits every three-part PUT path under
// /instances, so resize, move, rename and the like come before it; a new one placed below it would
// reach InstanceAction instead. The array size must follow the rows: too small does not compile,
// while too large leaves empty rows at the end, with no method, path or handler.
constexpr std::array<Route, 274> kRest{{
    {"GET", "/configurations", BUILT(GetConfigurations), admin, io},
    {"GET", "/domain", BUILT(GetSecureDomainAccess), admin, io},
    {"POST", "/domain", BUILT(AddSecureDomainAccess), admin, io},
    {"DELETE", "/domain", BUILT(RemoveSecureDomainAccess), admin, io},
    {"POST", "/white_label_logos", BUILT(CreateWhiteLabel), admin, io},
    {"GET", "/white_label_logos", BUILT(GetWhiteLabels), any_role, io},
    {"GET", "/white_label_logos/{name}", BUILT(GetWhiteLabel), any_role, io},
    {"DELETE", "/white_label_logos/{name}", BUILT(DeleteWhiteLabel), admin, io},
    {"POST", "/users", BUILT(CreateUser), admin, cpu},
    {"GET", "/users/{id}", BUILT(GetUser), admin, io},
    {"PUT", "/users/{id}", BUILT(EditUser), any_role, cpu},
    {"PUT", "/users/{id}/password", BUILT(EditPassword), any_role, cpu},
    {"DELETE", "/users/{id}", BUILT(DeleteUser), admin, io},
    {"GET", "/users", BUILT(GetUsers), admin, io},
    {"POST", "/login", BUILT(Authenticate), any_role, io},
    {"POST", "/logout", BUILT(Logout), any_role, io},
    {"POST", "/roles", BUILT(CreateRole), admin, io},
    {"GET", "/roles", BUILT(GetRoles), admin, io},
    {"GET", "/roles/{id}", BUILT(GetRole), admin, io},
    {"GET", "/roles/{id}/available_users/assign", BUILT(GetAvailableUsersForAssignRole), admin, io},
    {"GET", "/roles/{id}/available_users/deassign", BUILT(GetAvailableUsersForDeassignRole), admin, io},
    {"DELETE", "/roles/{id}", BUILT(DeleteRole), admin, io},
    {"PUT", "/roles/{id}/users/{user_id}/assign", BUILT(AssignRole), admin, io},
    {"PUT", "/roles/{id}/users/{user_id}/deassign", BUILT(DeAssignRole), admin, io},
    {"PUT", "/roles/{id}/enable", BUILT(EnableRole), admin, io},
    {"PUT", "/roles/{id}/disable", BUILT(DisableRole), admin, io},
    {"GET", "/db_backups", BUILT(GetDBBackups), admin, io},
    {"POST", "/db_backups", BUILT(CreateDBBackup), admin, io},
    {"PUT", "/db_backups/{backup_name}", BUILT(RestoreDBBackup), admin, io},
    {"GET", "/clusters", BUILT(GetClusters), any_role, io},
    {"GET", "/availability_zones", BUILT(GetAvailabilityZones), any_role, io},
    {"GET", "/clusters/host_info", BUILT(GetClustersHostInfo), admin, io},
    {"POST", "/clusters", BUILT(AddClusters), admin, cpu},
    {"PATCH", "/clusters", BUILT(AcceptClusters), admin, io},
    {"GET", "/clusters/ebs_limits", BUILT(GetEBSLimits), admin, io},
    {"POST", "/clusters/create", BUILT(CreateCluster), admin, io},
    {"POST", "/clusters/validate_creation", BUILT(ValidateCreation), admin, io},
    {"GET", "/clusters/{id}", BUILT(GetCluster), admin, io},
    {"PATCH", "/clusters/{id}", BUILT(EditClusterName), admin, io},
    {"DELETE", "/clusters/{id}", BUILT(DeleteCluster), admin, io},
    {"POST", "/clusters/{id}/factory_reset", BUILT(ClusterFactoryReset), admin, io},
    {"GET", "/clusters/{id}/nodes", BUILT(GetClusterNodes), admin, io},
    {"GET", "/clusters/{id}/network_configuration", BUILT(GetControllerNetwork), admin, io},
    {"GET", "/clusters/{cl_id}/nodes/{node_id}", BUILT(GetClusterNode), admin, io},
    {"POST", "/clusters/{cl_id}/nodes/{node_id}/isolate_to_cluster", BUILT(IsolateNode), admin, io},
    {"GET", "/clusters/{cl_id}/nodes/{node_id}/resource_groups", BUILT(GetClusterResourceGroupsOfNode), admin, io},
    {"GET", "/clusters/{cl_id}/nodes/{node_id}/instances", BUILT(GetClusterInstancesOfNode), admin, io},
    {"GET", "/clusters/{cl_id}/nodes/{node_id}/validate_deletion", BUILT(GetRemovalValidationOfNode), admin, io},
    {"GET", "/clusters/{id}/nodes/{node_id}/unconfigured_disks", BUILT(GetNodeUnconfiguredDisks), admin, io},
    {"PUT", "/clusters/{id}/nodes/{node_id}/unconfigured_disks/{disk_id}/initialise", BUILT(InitialiseDisk), admin, io},
    {"PUT", "/clusters/{cl_id}/nodes/{node_id}/action", BUILT(NodeAction), admin, io},
    {"DELETE", "/clusters/{cl_id}/nodes/{node_id}", BUILT(DeletePhysicalNode), admin, io},
    {"GET", "/clusters/{id}/cores", BUILT(GetClusterCores), admin, io},
    {"GET", "/clusters/{id}/disks", BUILT(GetClusterDisks), admin, io},
    {"GET", "/clusters/{id}/disks/{disk_id}/initialized", BUILT(GetInitializedDisk), admin, io},
    {"GET", "/clusters/{id}/unconfigured_disks", BUILT(GetUnconfiguredDisks), admin, io},
    {"POST", "/clusters/{id}/initialize", BUILT(InitializeCluster), admin, io},
    {"GET", "/clusters/{cl_id}/support_session", BUILT(GetClusterSupportSession), admin, io},
    {"POST", "/clusters/{cl_id}/support_session", BUILT(CreateClusterSupportSession), admin, io},
    {"PUT", "/clusters/{cl_id}/support_session", BUILT(UpdateClusterSupportSession), admin, io},
    {"DELETE", "/clusters/{cl_id}/support_session", BUILT(DeleteClusterSupportSession), admin, io},
    {"POST", "/clusters/{cl_id}/support_session/opt_out", BUILT(CreateClusterSupportSessionOptOut), admin, io},
    {"DELETE", "/clusters/{cl_id}/support_session/opt_out", BUILT(DeleteClusterSupportSessionOptOut), admin, io},
    {"PUT", "/clusters/{cl_id}/location", BUILT(ChangeLocation), admin, io},
    {"GET", "/clusters/{cl_id}/templates_repos", BUILT(GetClusterRepos), admin, io},
    {"POST", "/clusters/{cl_id}/templates_repos", BUILT(AddClusterRepo), admin, io},
    {"DELETE", "/clusters/{cl_id}/templates_repos/{id}", BUILT(DeleteClusterRepo), admin, io},
    {"GET", "/clusters/{id}/resource_groups", BUILT(GetResourceGroupsFromCluster), any_role, io},
    {"POST", "/clusters/{id}/resource_groups", BUILT(CreateResourceGroupToCluster), admin, io},
    {"GET", "/clusters/{id}/resource_groups/{rg}", BUILT(GetResourceGroupFromCluster), any_role, io},
    {"GET", "/clusters/{id}/images", BUILT(GetImagesFromCluster), admin, io},
    {"GET", "/clusters/{id}/images/{image_id}", BUILT(GetImageFromCluster), admin, io},
    {"PUT", "/clusters/{id}/images/{image_id}/download", BUILT(DownloadImageFromCluster), admin, io},
    {"DELETE", "/clusters/{id}/images/{image_id}", BUILT(DeleteImageFromCluster), admin, io},
    {"GET", "/clusters/{cl_id}/flavors", BUILT(GetClusterFlavors), admin, io},
    {"POST", "/clusters/{cl_id}/flavors", BUILT(AddClusterFlavor), admin, io},
    {"DELETE", "/clusters/{cl_id}/flavors/{id}", BUILT(DeleteClusterFlavor), admin, io},
    {"GET", "/clusters/{cl_id}/pltdevs", BUILT(GetClusterPLTDevs), admin, io},
    {"GET", "/clusters/{cl_id}/networks", BUILT(GetClusterNetworks), admin, io},
    {"POST", "/clusters/{cl_id}/networks", BUILT(AddClusterNetworks), admin, io},
    {"GET", "/clusters/{cl_id}/networks/{id}", BUILT(GetClusterNetwork), admin, io},
    {"PUT", "/clusters/{cl_id}/networks/{id}", BUILT(EditClusterNetwork), admin, io},
    {"DELETE", "/clusters/{cl_id}/networks/{id}", BUILT(DeleteClusterNetwork), admin, io},
    {"GET", "/clusters/{cl_id}/networks/{id}/ips", BUILT(GetClusterNetworkIPs), admin, io},
    {"GET", "/clusters/{cl_id}/networks/{id}/vifs", BUILT(GetClusterNetworkVifs), admin, io},
    {"GET", "/clusters/{cl_id}/pcidevs", BUILT(GetClusterPCIdevs), admin, io},
    {"GET", "/clusters/{cl_id}/datastores", BUILT(GetClusterDatastores), admin, io},
    {"POST", "/clusters/{cl_id}/datastores", BUILT(AddClusterDatastore), admin, io},
    {"GET", "/clusters/{cl_id}/datastores/{id}", BUILT(GetClusterDatastore), admin, io},
    {"GET", "/clusters/{cl_id}/datastores/{id}/disks", BUILT(GetClusterDatastoreDisks), admin, io},
    {"DELETE", "/clusters/{cl_id}/datastores/{id}", BUILT(DeleteClusterDatastore), admin, io},
    {"PATCH", "/clusters/{cl_id}/datastores/{id}", BUILT(EditClusterDatastore), admin, io},
    {"GET", "/clusters/{cl_id}/vdisks", BUILT(GetClusterVDisks), admin, io},
    {"POST", "/clusters/{cl_id}/vdisks/{id}/snapcreate/datastore/{datastore_id}", BUILT(CreateClusterVDiskSnapshot), admin, io},
    {"GET", "/clusters/{cl_id}/vdisks/{id}", BUILT(GetClusterVDisk), admin, io},
    {"DELETE", "/clusters/{cl_id}/vdisks/{id}", BUILT(DeleteClusterVDisk), admin, io},
    {"POST", "/clusters/{cl_id}/vdisks/{id}/templatenew", BUILT(CreateClusterVDiskTemplate), admin, io},
    {"PUT", "/clusters/{cl_id}/vdisks/{id}/rename/{new_name}", BUILT(RenameClusterVDisk), admin, io},
    {"PUT", "/clusters/{id}/allocate_public_ips/{number_of_ips}", BUILT(AllocatePublicIPCluster), any_role, io},
    {"GET", "/clusters/{migrated_cl_id}/migratable_clusters", BUILT(GetMigratableClusters), admin, io},
    {"POST", "/clusters/{migrated_cl_id}/migrate/destination_cluster/{destination_cl_id}", BUILT(MigrateCluster), admin, io},
    {"GET", "/get_map_keys", BUILT(GetMapKeys), admin, io},
    {"GET", "/clusters/{cl_id}/tessik/messages", BUILT(GetClusterMessages), admin, io},
    {"PUT", "/clusters/{cl_id}/tessik/messages/{id}/install", BUILT(InstallTESSIKMessage), admin, io},
    {"PUT", "/clusters/{cl_id}/tessik/messages/{id}", BUILT(UpdateMessageStatus), admin, io},
    {"PUT", "/clusters/{cl_id}/tessik/messages/{id}/download", BUILT(DownloadTessikMessage), admin, io},
    {"GET", "/clusters/tessik/messages", BUILT(GetMessages), admin, io},
    {"PUT", "/clusters/tessik/messages/install", BUILT(InstallTESSIKMessages), admin, io},
    {"PUT", "/clusters/tessik/messages", BUILT(UpdateMessagesStatus), admin, io},
    {"PUT", "/clusters/tessik/messages/download", BUILT(DownloadTESSIKMessages), admin, io},
    {"GET", "/clusters/{cl_id}/dhcp_subnets", BUILT(GetClusterDHCPSubnets), admin, io},
    {"GET", "/clusters/{cl_id}/dhcp_subnets/{id}", BUILT(GetClusterDHCPSubnet), admin, io},
    {"POST", "/clusters/{cl_id}/dhcp_subnets", BUILT(AddClusterDHCPSubnet), admin, io},
    {"DELETE", "/clusters/{cl_id}/dhcp_subnets/{id}", BUILT(DeleteClusterDHCPSubnet), admin, io},
    {"PUT", "/clusters/{cl_id}/instances/refresh_external_dhcp_server_ips", BUILT(RefreshInstanceClusterExternalDHCPIPs), admin, io},
    {"GET", "/clusters/{cl_id}/date_and_time", BUILT(GetClusterDateAndTime), admin, io},
    {"GET", "/clusters/{cl_id}/date_and_time/timezones", BUILT(GetClusterDateAndTimeTimezones), admin, io},
    {"GET", "/clusters/{cl_id}/date_and_time/ntp_servers", BUILT(GetClusterDateAndTimeNtpServers), admin, io},
    {"PUT", "/clusters/{cl_id}/date_and_time/ntp_servers", BUILT(UpdateClusterDateAndTimeNtpServers), admin, io},
    {"PUT", "/clusters/{cl_id}/date_and_time/timezone", BUILT(UpdateClusterDateAndTimeTimezone), admin, io},
    {"POST", "/providers", BUILT(CreateProviders), admin, io},
    {"GET", "/providers/modes_availability", BUILT(GetProvidersModesAvailability), any_role, io},
    {"GET", "/providers", BUILT(GetProviders), any_role, io},
    {"GET", "/providers/{id}", BUILT(GetProvider), any_role, io},
    {"DELETE", "/providers/{id}", BUILT(DeleteProvider), admin, io},
    {"GET", "/providers/{id}/region/{region}/availability_zone/{zone}/instance_types", BUILT(GetProviderInstanceTypes), any_role, io},
    {"PUT", "/clusters/{cl_id}/providers/{sp_id}/assign", BUILT(AssignProviderToCluster), admin, io},
    {"PUT", "/clusters/{cl_id}/providers/{sp_id}/deassign", BUILT(DeassignProviderFromCluster), admin, io},
    {"PUT", "/clusters/{id}/release_public_ips", BUILT(ReleasePublicIPCluster), any_role, io},
    {"GET", "/resource_groups", BUILT(GetResourceGroups), any_role, io},
    {"GET", "/resource_groups/{rg}", BUILT(GetResourceGroup), any_role, io},
    {"PUT", "/resource_groups/{rg_id}", BUILT(EditResourceGroup), admin, io},
    {"DELETE", "/resource_groups/{rg_id}", BUILT(DeleteResourceGroup), admin, io},
    {"GET", "/resource_groups/{rg}/public_ips", BUILT(GetClusterPublicIPs), any_role, io},
    {"GET", "/resource_groups/{rg_id}/networks", BUILT(GetResourceGroupNetworks), any_role, io},
    {"GET", "/resource_groups/{rg_id}/networks/{net_id}", BUILT(GetResourceGroupNetwork), any_role, io},
    {"PUT", "/resource_groups/{rg_id}/networks/{net_id}", BUILT(AddResourceGroupNetwork), admin, io},
    {"DELETE", "/resource_groups/{rg_id}/networks/{net_id}", BUILT(RemoveResourceGroupNetwork), admin, io},
    {"GET", "/resource_groups/{rg_id}/pcidevs", BUILT(GetResourceGroupPCIDevs), any_role, io},
    {"GET", "/resource_groups/{rg_id}/pcidevs/{dev_id}", BUILT(GetResourceGroupPCIDev), any_role, io},
    {"PUT", "/resource_groups/{rg_id}/pcidevs/{dev_id}", BUILT(AddResourceGroupPCIDev), admin, io},
    {"DELETE", "/resource_groups/{rg_id}/pcidevs/{dev_id}", BUILT(RemoveResourceGroupPCIDev), admin, io},
    {"GET", "/resource_groups/{rg_id}/pltdevs", BUILT(GetResourceGroupPLTDevs), any_role, io},
    {"GET", "/resource_groups/{rg_id}/pltdevs/{dev_id}", BUILT(GetResourceGroupPLTDev), any_role, io},
    {"PUT", "/resource_groups/{rg_id}/pltdevs/{dev_id}", BUILT(AddResourceGroupPLTDev), admin, io},
    {"DELETE", "/resource_groups/{rg_id}/pltdevs/{dev_id}", BUILT(RemoveResourceGroupPLTDev), admin, io},
    {"GET", "/resource_groups/{rg_id}/cores", BUILT(GetResourceGroupCores), any_role, io},
    {"GET", "/resource_groups/{rg_id}/cores/{core_id}", BUILT(GetResourceGroupCore), any_role, io},
    {"PUT", "/resource_groups/{rg_id}/cores/{core_id}", BUILT(AddResourceGroupCore), admin, io},
    {"DELETE", "/resource_groups/{rg_id}/cores/{core_id}", BUILT(RemoveResourceGroupCore), admin, io},
    {"GET", "/resource_groups/{rg_id}/datastores", BUILT(GetResourceGroupDatastores), any_role, io},
    {"GET", "/resource_groups/{rg_id}/datastores/{ds_id}", BUILT(GetResourceGroupDatastore), any_role, io},
    {"PUT", "/resource_groups/{rg_id}/datastores/{ds_id}", BUILT(AddResourceGroupDatastore), admin, io},
    {"DELETE", "/resource_groups/{rg_id}/datastores/{ds_id}", BUILT(RemoveResourceGroupDatastore), admin, io},
    {"GET", "/resource_groups/{rg}/instances", BUILT(GetResourceGroupsInstances), any_role, io},
    {"GET", "/resource_groups/{rg}/images", BUILT(GetImages), any_role, io},
    {"GET", "/resource_groups/{rg}/instances/{id}", BUILT(GetResourceGroupsInstance), any_role, io},
    {"GET", "/resource_groups/{rg}/instances/{id}/credentials", BUILT(GetResourceGroupsInstanceCredentials), any_role, io},
    {"DELETE", "/resource_groups/{rg}/instances/{id}", BUILT(DeleteResourceGroupsInstance), any_role, io},
    {"POST", "/resource_groups/{rg}/instances", BUILT(CreateInstance), any_role, io},
    {"PUT", "/resource_groups/{rg}/instances/{id}/create_backup", BUILT(CreateResourceGroupsInstanceBackup), any_role, io},
    {"GET", "/resource_groups/{rg}/instances/{id}/user_data", BUILT(GetResourceGroupsInstanceUserData), any_role, io},
    {"PUT", "/resource_groups/{rg}/instances/{id}/user_data", BUILT(EditResourceGroupsInstanceUserData), any_role, io},
    {"PUT", "/resource_groups/{rg}/instances/{private_ip}/associate_ip/{public_ip}", BUILT(AssociateResourceGroupsPublicIP), any_role, io},
    {"PUT", "/resource_groups/{rg}/instances/disassociate_ip/{public_ip}", BUILT(DisassociateResourceGroupsPublicIP), any_role, io},
    {"PUT", "/resource_groups/{rg}/instances/{id}/move", BUILT(MoveResourceGroupsInstanceToCluster), any_role, io},
    {"POST", "/resource_groups/{rg_id}/instances/{instance_id}/vnc", BUILT(StartResourceGroupsInstanceVNC), any_role, io},
    {"DELETE", "/resource_groups/{rg_id}/instances/{instance_id}/vnc", BUILT(StopResourceGroupsInstanceVNC), any_role, io},
    {"PUT", "/resource_groups/{rg_id}/instances/{instance_id}/resize", BUILT(ResizeResourceGroupsInstance), any_role, io},
    {"PUT", "/resource_groups/{rg_id}/instances/{instance_id}/attach_cdrom", BUILT(AttachCDROMToResourceGroupsInstance), any_role, io},
    {"PUT", "/resource_groups/{rg_id}/instances/{instance_id}/detach_cdrom", BUILT(DetachCDROMFromResourceGroupsInstance), any_role, io},
    {"POST", "/resource_groups/{rg_id}/instances/{instance_id}/pcidevs", BUILT(AttachPCIDevicesToResourceGroupsInstance), any_role, io},
    {"DELETE", "/resource_groups/{rg_id}/instances/{instance_id}/pcidevs", BUILT(DetachPCIDevicesFromResourceGroupsInstance), any_role, io},
    {"POST", "/resource_groups/{rg_id}/instances/{instance_id}/pltdevs", BUILT(AttachPLTDevicesToResourceGroupsInstance), any_role, io},
    {"DELETE", "/resource_groups/{rg_id}/instances/{instance_id}/pltdevs", BUILT(DetachPLTDevicesFromResourceGroupsInstance), any_role, io},
    {"PUT", "/resource_groups/{rg_id}/instances/{instance_id}/rename", BUILT(RenameResourceGroupsInstance), any_role, io},
    {"GET", "/resource_groups/{rg}/instancemoves", BUILT(GetInstanceMoves), any_role, io},
    {"GET", "/resource_groups/{rg}/instancemoves/{id}", BUILT(GetInstanceMove), any_role, io},
    {"DELETE", "/resource_groups/{rg}/instancemoves/{id}", BUILT(DeleteInstanceMove), any_role, io},
    {"GET", "/resource_groups/{rg}/templates", BUILT(GetTemplates), any_role, io},
    {"GET", "/resource_groups/{rg}/templates/{id}", BUILT(GetTemplate), any_role, io},
    {"DELETE", "/resource_groups/{rg}/templates/{id}", BUILT(DeleteTemplate), any_role, io},
    {"PUT", "/resource_groups/{rg}/instances/{id}/{action}", BUILT(InstanceAction), any_role, io},
    {"GET", "/instances", BUILT(GetAllInstances), any_role, io},
    {"GET", "/instances/{id}", BUILT(GetInstance), any_role, io},
    {"GET", "/instances/{id}/credentials", BUILT(GetInstanceCredentials), any_role, io},
    {"DELETE", "/instances/{id}", BUILT(DeleteInstance), any_role, io},
    {"PUT", "/instances/{id}/move", BUILT(MoveInstanceToCluster), any_role, io},
    {"PUT", "/instances/{id}/create_backup", BUILT(CreateInstanceBackup), any_role, io},
    {"GET", "/instances/{id}/{private_ip}/associate_ip/{public_ip}", BUILT(AssociatePublicIPInstance), any_role, io},
    {"GET", "/instances/{id}/disassociate_ip/{public_ip}", BUILT(DisassociatePublicIPInstance), any_role, io},
    {"PUT", "/instances/{instance_id}/user_data", BUILT(EditInstanceUserData), any_role, io},
    {"GET", "/instances/{instance_id}/user_data", BUILT(GetInstanceUserData), any_role, io},
    {"POST", "/instances/{instance_id}/vnc", BUILT(StartInstanceVNC), any_role, io},
    {"DELETE", "/instances/{instance_id}/vnc", BUILT(StopInstanceVNC), any_role, io},
    {"POST", "/instances/{instance_id}/interfaces/{network_id}", BUILT(AddInstanceInterface), any_role, io},
    {"DELETE", "/instances/{instance_id}/interfaces/{interface_id}", BUILT(RemoveInstanceInterface), any_role, io},
    {"GET", "/instances/{instance_id}/resize/flavors", BUILT(GetResizeInstanceFlavors), any_role, io},
    {"GET", "/instances/{instance_id}/resize/datastores", BUILT(GetResizeInstanceDatastores), any_role, io},
    {"PUT", "/instances/{instance_id}/resize", BUILT(ResizeInstance), any_role, io},
    {"GET", "/instances/{instance_id}/migrate/draviks", BUILT(GetMigrateInstanceDraviks), any_role, io},
    {"PUT", "/instances/{instance_id}/migrate", BUILT(MigrateInstance), any_role, io},
    {"PUT", "/instances/{instance_id}/attach_cdrom", BUILT(AttachCDROMToInstance), any_role, io},
    {"PUT", "/instances/{instance_id}/detach_cdrom", BUILT(DetachCDROMFromInstance), any_role, io},
    {"POST", "/instances/{instance_id}/pcidevs", BUILT(AttachPCIDevicesToInstance), any_role, io},
    {"DELETE", "/instances/{instance_id}/pcidevs", BUILT(DetachPCIDevicesFromInstance), any_role, io},
    {"POST", "/instances/{instance_id}/pltdevs", BUILT(AttachPLTDevicesToInstance), any_role, io},
    {"DELETE", "/instances/{instance_id}/pltdevs", BUILT(DetachPLTDevicesFromInstance), any_role, io},
    {"PUT", "/instances/{instance_id}/rename", BUILT(RenameInstance), any_role, io},
    {"PUT", "/instances/{id}/{action}", BUILT(InstanceAction), any_role, io},
    {"PUT", "/instances/refresh_external_dhcp_server_ips", BUILT(RefreshInstanceExternalDHCPIPs), any_role, io},
    {"GET", "/templates", BUILT(GetInstanceTemplates), any_role, io},
    {"GET", "/get_stats", BUILT(GetStats), any_role, io},
    {"GET", "/get_alerts", BUILT(GetAlerts), any_role, io},
    {"GET", "/permissions", BUILT(GetPermissions), admin, io},
    {"PUT", "/permissions/resource_groups/roles/{role_id}", BUILT(UpdatePermissionForRGs), admin, io},
    {"POST", "/permissions/resource_groups/{rg}/roles/{rl}", BUILT(CreatePermissionForRole), admin, io},
    {"DELETE", "/permissions/resource_groups/{rg}/roles/{rl}", BUILT(DeletePermissionForRole), admin, io},
    {"GET", "/permissions/resource_groups/{rg}", BUILT(GetPermissionsPerRG), admin, io},
    {"GET", "/scheduled_snapshots", BUILT(GetScheduledSnapshots), any_role, io},
    {"GET", "/scheduled_snapshots/{schedsnap_id}", BUILT(GetScheduledSnapshot), any_role, io},
    {"POST", "/scheduled_snapshots", BUILT(CreateScheduledSnapshot), any_role, io},
    {"DELETE", "/scheduled_snapshots/{schedsnap_id}", BUILT(DeleteScheduledSnapshot), any_role, io},
    {"GET", "/recipes/execution_status", BUILT(GetRecipeExecutionStatus), any_role, io},
    {"GET", "/recipes/templates", BUILT(GetRecipeTemplates), any_role, io},
    {"PUT", "/recipes/templates/update", BUILT(UpdateRecipesTemplates), admin, io},
    {"GET", "/recipes/repositories", BUILT(GetRecipesRepositories), admin, io},
    {"POST", "/recipes/repositories", BUILT(AddRecipesRepository), admin, io},
    {"DELETE", "/recipes/repositories/{recipe_template_repo_id}", BUILT(RemoveRecipesRepository), admin, io},
    {"PUT", "/recipes/repositories/{recipe_template_repo_id}/enable", BUILT(EnableRecipesRepository), admin, io},
    {"PUT", "/recipes/repositories/{recipe_template_repo_id}/disable", BUILT(DisableRecipesRepository), admin, io},
    {"POST", "/recipes/templates", BUILT(CreateRecipeTemplate), any_role, io},
    {"POST", "/recipes/templates/{id}/clone", BUILT(CloneRecipeTemplate), any_role, io},
    {"GET", "/recipes/templates/{id}/clone/name", BUILT(GetCloneRecipeTemplateProposedName), any_role, io},
    {"PUT", "/recipes/templates/{id}/hide", BUILT(HideRecipeTemplate), any_role, io},
    {"PUT", "/recipes/templates/{id}/unhide", BUILT(UnhideRecipeTemplate), any_role, io},
    {"PUT", "/recipes/templates/{id}/export", BUILT(ExportRecipeTemplate), any_role, io},
    {"GET", "/recipes/templates/roles/{role}/permissions", BUILT(GetRecipeTemplatesPermissions), admin, io},
    {"PUT", "/recipes/templates/roles/{role}/permissions", BUILT(EditRecipeTemplatesPermissions), admin, io},
    {"GET", "/recipes/templates/{id}/roles/{role}/permissions", BUILT(GetRecipeTemplatePermissions), admin, io},
    {"PUT", "/recipes/templates/{id}/roles/{role}/permissions", BUILT(EditRecipeTemplatePermissions), admin, io},
    {"GET", "/recipes/templates/{id}", BUILT(GetRecipeTemplate), any_role, io},
    {"PUT", "/recipes/templates/{id}", BUILT(EditRecipeTemplate), any_role, io},
    {"DELETE", "/recipes/templates/{id}", BUILT(DeleteRecipeTemplate), any_role, io},
    {"POST", "/recipes/templates/{id}", BUILT(CreateRecipe), any_role, io},
    {"GET", "/recipes/templates/{id}/resources", BUILT(GetRecipeResources), any_role, io},
    {"PUT", "/recipes/templates/{id}/resources", BUILT(EditRecipeResources), any_role, io},
    {"GET", "/recipes/templates/{id}/resources_validate", BUILT(ValidateRecipeResources), any_role, io},
    {"POST", "/recipes/templates/{id}/cluster_rg", BUILT(CreateRecipeClusterAndRG), admin, io},
    {"GET", "/recipes/templates/{id}/compatible_assets", BUILT(GetCompatibleAssets), any_role, io},
    {"POST", "/recipes/templates/{id}/image", BUILT(UploadRecipeImage), any_role, io},
    {"DELETE", "/recipes/templates/{id}/image", BUILT(DeleteRecipeImage), any_role, io},
    {"POST", "/recipes/templates/{id}/clusters/{cl}/resource_groups", BUILT(CreateResourceGroup), admin, io},
    {"GET", "/recipes/templates/{id}/files/{file_id}", BUILT(GetRcpTemplateFile), any_role, io},
    {"DELETE", "/recipes/templates/{id}/files/{file_id}", BUILT(DeleteRcpTemplateFile), any_role, io},
    {"POST", "/recipes/templates/{id}/files", BUILT(CreateRcpTemplateFile), any_role, io},
    {"PUT", "/recipes/templates/{id}/files/sync", BUILT(SyncRcpTemplateFiles), any_role, io},
    {"PUT", "/recipes/templates/{id}/files/{file_id}", BUILT(EditRcpTemplateFile), any_role, io},
    {"PATCH", "/recipes/templates/{id}/files/{file_id}/name", BUILT(RanameRcpTemplateFile), any_role, io},
    {"PATCH", "/recipes/templates/{id}/files/{file_id}/content", BUILT(UpdateContentRcpTemplateFile), any_role, io},
    {"GET", "/recipes/installed", BUILT(GetRecipes), any_role, io},
    {"DELETE", "/recipes/installed/{id}", BUILT(DeleteRecipe), admin, io},
    {"GET", "/recipes/installed/{id}/ansible_logs", BUILT(GetRecipeAnsibleLogs), any_role, io},
    {"POST", "/recipes/installed/{id}/installed_templates/{template_id}", BUILT(ExecuteRecipeOnInstalledRecipe), any_role, io},
    {"GET", "/date_and_time", BUILT(GetDateAndTime), any_role, io},
    {"PUT", "/date_and_time/ntp_server/enable", BUILT(EnableNTPDService), admin, io},
    {"PUT", "/date_and_time/ntp_server/disable", BUILT(DisableNTPDService), admin, io},
    {"GET", "/date_and_time/timezones", BUILT(GetAvailableTimeZones), any_role, io},
    {"PUT", "/date_and_time/timezones", BUILT(SetTimeZone), admin, io},
    {"GET", "/date_and_time/ntp_servers", BUILT(GetAvailableNTPServers), any_role, io},
    {"PUT", "/date_and_time/ntp_servers", BUILT(UpdateNTPServers), admin, io},
    {"GET", "/health_status", BUILT(GetHealthStatus), admin, io},
    // The switch freezes every write of the system: administrators only.
    {"PUT", "/maintenance", BUILT(GoToMaintenance), admin, io},
    {"DELETE", "/maintenance", BUILT(GoToNormalMode), admin, io},
}};

// Paths are relative to "/ws", so they do not clash with the REST rows of the same spelling, which
// start a console with POST and stop it with DELETE under "/api". The handler is a string that is
// looked up when the routes are registered, so unlike a BUILT row a misspelt name compiles and
// shows up as a 501 answer. As in kRest, the array size has to match the number of rows.
constexpr std::array<SocketRoute, 2> kSockets{{
    {"/resource_groups/{rg_id}/instances/{instance_id}/vnc", "RGInstanceVNC"},
    {"/instances/{instance_id}/vnc", "InstanceVNC"},
}};

#undef BUILT
#undef NOT_BUILT

}  // namespace

// The span looks straight into the constexpr table, which has static storage, and the texts in its
// rows are string literals. The result and the views taken from it therefore stay valid for the
// whole run, and nothing is copied. These are the same rows that RegisterRestRoutes walks, so a
// caller sees exactly what gets registered, in the same order, but without the admin wrap, pool or
// body limit applied.
std::span<const Route> RestRoutes() { return kRest; }
// Gives the console rows on the same terms as RestRoutes: a view of static data that needs no
// owner. A row holds only the handler's name, so a caller that wants the handler itself has to
// pass that name to SocketHandlerOrUnavailable, as RegisterWebSocketRoutes does.
std::span<const SocketRoute> WebSocketRoutes() { return kSockets; }

// Compares its arguments exactly, case included, and expects the path as the table writes it,
// without "/api" and with any variables still in braces. RegisterRestRoutes calls it once for each
// row, so the limit is fixed at registration and not worked out per request. With
// "/api/white_label_logos" the comparison would miss, and the logo upload would get the ordinary
// limit.
size_t BodyLimit(std::string_view method, std::string_view path) {
  // Depends on the method alone, so reading the logo list gets 4096 bytes even though it shares
  // its path with the upload. HEAD is treated like GET here, although no row of the table
  // registers it.
  if (method == "GET" || method == "HEAD") return kNoBodyLimit;
  // The condition groups as (POST and the logo path) ? logo : rest, since && binds tighter than
  // the conditional operator. POST /white_label_logos gets 16,777,215 + 65,536 = 16,842,751 bytes;
  // every other writing route gets 1,048,576. That includes DELETE /white_label_logos/{name},
  // where both the method and the path differ.
  return method == "POST" && path == "/white_label_logos" ? kLogoBodyLimit : kRestBodyLimit;
}

// Turns each row into a handler plus its options and hands both to the router. All decisions are
// taken here, once, at registration: admin_only is called once per admin row and returns the
// handler that later serves the requests, so it must not expect a request at this point.
// admin_only and admin_head are separate guards. The first wraps the handler, the second is
// consulted on the request's head, and passing one does not switch on the other.
void RegisterRestRoutes(web::Router& api, const web::Middleware& admin_only, const web::Handler& admin_head) {
  // Walks the table from top to bottom, and the order of the Handle calls is the order in which
  // the router tries the routes. Sorting or grouping the rows here would let a pattern with
  // variables, such as /providers/{id}, take the requests meant for /providers/modes_availability.
  for (const Route& r : kRest) {
    // A row without a function is still registered, so its path answers 501 with the handler's
    // name in the JSON error, where an unregistered path would answer 404. Both branches yield a
    // handler of the same kind, and from here on the steps below treat a built and an unbuilt
    // route alike.
    web::Handler h = r.fn ? handlers::Serve(r.fn) : handlers::Unavailable(r.handler);
    // The wrap comes after the choice above, so an admin row that is not built has its 501 answer
    // behind the admin check too. The test of admin_only comes first because an empty middleware
    // cannot be called; the row then keeps its plain handler. h is moved into the middleware and
    // replaced by what it returns, so from here h means the guarded handler.
    if (r.admin && admin_only) h = admin_only(std::move(h));
    // Made anew for every row, so nothing carries over from the one before. POST /users asks for
    // the CPU pool and GET /users/{id} comes right after it; with a single object outside the
    // loop, that read and all rows below it would stay on the CPU pool, and the admin check on the
    // head would stick in the same way.
    web::RouteOptions opts;
    // Only the exception is written: a row without the flag keeps the default pool. The choice
    // covers the whole handler, so a handler that mostly waits on something else should not carry
    // the flag, as it would hold one of the few CPU threads while it waits.
    if (r.cpu_heavy) opts.pool = web::Pool::kCPU;
    // A REST body is a JSON document of a few kilobytes (the logo that is stored excepted), and
    // a read takes none: anything larger is refused with 413 before it is read, so a public
    // route (login, a logo's read) cannot be made to hold large buffers.
    opts.max_body = BodyLimit(r.method, r.path);
    // Works on the head of the request, before the body is read, which matters most for POST
    // /white_label_logos: it is an admin route that may send about 16 MB, and a caller without the
    // right is turned away before any of that is taken in. The wrap by admin_only sits around the
    // handler and so cannot save that read. An empty admin_head leaves the route without this
    // early check, the same as a row that is not for administrators.
    if (r.admin) opts.admit = admin_head;
    // Comes last because the router receives the options as they stand now; pool, limit and head
    // check have to be set before this call. The path is relative to the router that was passed
    // in, so with a router for the prefix "/api" the row "/users" answers at "/api/users". h is
    // moved from here and must not be used afterwards in this round of the loop.
    api.Handle(r.method, r.path, std::move(h), opts);
  }
}

// Expects the router of the "/ws" prefix, apart from the one that RegisterRestRoutes fills. The
// rows carry no method and no flags, so this function sets no admin wrap, pool, body limit or head
// check: the handler found by name is registered just as it is.
void RegisterWebSocketRoutes(web::Router& ws) {
  // The name is resolved once, at registration, and not again for each connection. An unknown name
  // does not stop the start of the server: the path is registered with a handler that answers 501,
  // and the test of the console paths looks for exactly that status.
  for (const SocketRoute& r : kSockets) ws.HandleAny(r.path, handlers::SocketHandlerOrUnavailable(r.handler));
}

// Wraps one handler and returns a new one that sets the two headers and then calls it.
// RegisterRestRoutes does not apply it, so whoever sets up the REST router has to add it. It only
// prepares headers: status and body are left to the wrapped handler.
web::Handler CloseConnectionMiddleware(web::Handler next) {
  // The wrapped handler is moved into the closure because the parameter is gone once this function
  // returns, and a reference to it would dangle while requests still arrive. The lambda is not
  // mutable, so next is const inside it and stays in place from one request to the next.
  return [next = std::move(next)](web::Response& w, web::Request& r) {
    // HTTP/1.1 keeps a connection open unless one side says otherwise; this header announces that
    // it ends after the answer. It is set before the handler runs, so the handler already sees it
    // on the response.
    w.headers.Set("Connection", "close");
    // Set replaces a value that is already there, so the answer carries one content type and not
    // two. This is a default: a handler that sends something else, CSV for example, calls Set
    // itself and its value stands.
    w.headers.Set("Content-Type", "application/json");
    // Has to stay the last step. If the headers were set after this call, "application/json" would
    // overwrite the type that the handler chose.
    next(w, r);
  };
}

}  // namespace handlers
