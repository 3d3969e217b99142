// Every REST handler that is built, for the route table: a row names its handler by the
// function itself, so a misspelt name fails the build. A handler is declared here, defined in
// the handler file of its route family, and named in its rows with BUILT(Name).
#pragma once

#include "handlers/handler.hpp"

namespace handlers {

// appliance/date_and_time.cpp
Answer DisableNTPDService(app::Context& ctx, const web::Request& r);
// The signature is exactly HandlerFunc, which lets Serve take the function by its address.
// Changing the return type or a parameter, even dropping the const on the request, breaks that
// match.
Answer EnableNTPDService(app::Context& ctx, const web::Request& r);
Answer GetAvailableNTPServers(app::Context& ctx, const web::Request& r);
// A definition whose parameter types differ from its declaration compiles as a separate overload.
// The declared function then stays undefined, and a route row that uses it fails at link time
// rather than at the definition.
Answer GetAvailableTimeZones(app::Context& ctx, const web::Request& r);
Answer GetClusterDateAndTime(app::Context& ctx, const web::Request& r);
Answer GetClusterDateAndTimeNtpServers(app::Context& ctx, const web::Request& r);
Answer GetClusterDateAndTimeTimezones(app::Context& ctx, const web::Request& r);
Answer GetDateAndTime(app::Context& ctx, const web::Request& r);
Answer SetTimeZone(app::Context& ctx, const web::Request& r);
// Spelt "Ntp" here but "NTP" in UpdateNTPServers. Names are case-sensitive, so the definition and
// the route row must follow each spelling.
Answer UpdateClusterDateAndTimeNtpServers(app::Context& ctx, const web::Request& r);
Answer UpdateClusterDateAndTimeTimezone(app::Context& ctx, const web::Request& r);
// This and UpdateClusterDateAndTimeNtpServers have the same type, so a route row that names the
// wrong one of the two still compiles. The build catches a misspelt name, not a swapped one.
Answer UpdateNTPServers(app::Context& ctx, const web::Request& r);

// appliance/db_backups.cpp
Answer CreateDBBackup(app::Context& ctx, const web::Request& r);
Answer GetDBBackups(app::Context& ctx, const web::Request& r);
Answer RestoreDBBackup(app::Context& ctx, const web::Request& r);

// appliance/domain.cpp
Answer AddSecureDomainAccess(app::Context& ctx, const web::Request& r);
// The context is passed by non-const reference because LoggedClient and CallerRole need it that
// way; the request is const and cannot be changed by a handler.
Answer GetSecureDomainAccess(app::Context& ctx, const web::Request& r);
Answer RemoveSecureDomainAccess(app::Context& ctx, const web::Request& r);

// appliance/support_sessions.cpp
Answer CreateClusterSupportSession(app::Context& ctx, const web::Request& r);
// The opt-out has its own create and delete handlers, declared apart from those of the session
// itself, so each needs its own route row.
Answer CreateClusterSupportSessionOptOut(app::Context& ctx, const web::Request& r);
Answer DeleteClusterSupportSession(app::Context& ctx, const web::Request& r);
Answer DeleteClusterSupportSessionOptOut(app::Context& ctx, const web::Request& r);
Answer GetClusterSupportSession(app::Context& ctx, const web::Request& r);
Answer UpdateClusterSupportSession(app::Context& ctx, const web::Request& r);

// appliance/tessik.cpp
Answer DownloadTESSIKMessages(app::Context& ctx, const web::Request& r);
// Differs from DownloadTESSIKMessages in letter case as well as in the plural, so a change of case
// alone does not turn one name into the other.
Answer DownloadTessikMessage(app::Context& ctx, const web::Request& r);
Answer GetClusterMessages(app::Context& ctx, const web::Request& r);
Answer GetMessages(app::Context& ctx, const web::Request& r);
Answer InstallTESSIKMessage(app::Context& ctx, const web::Request& r);
Answer InstallTESSIKMessages(app::Context& ctx, const web::Request& r);
Answer UpdateMessageStatus(app::Context& ctx, const web::Request& r);
// One letter separates this from UpdateMessageStatus. Both fit any route row, so check the plural
// when editing either row.
Answer UpdateMessagesStatus(app::Context& ctx, const web::Request& r);

// appliance/white_labels.cpp
Answer CreateWhiteLabel(app::Context& ctx, const web::Request& r);
Answer DeleteWhiteLabel(app::Context& ctx, const web::Request& r);
Answer GetWhiteLabel(app::Context& ctx, const web::Request& r);
Answer GetWhiteLabels(app::Context& ctx, const web::Request& r);

// backups/backups.cpp
Answer CreateInstanceBackup(app::Context& ctx, const web::Request& r);
Answer CreateResourceGroupsInstanceBackup(app::Context& ctx, const web::Request& r);
Answer DeleteTemplate(app::Context& ctx, const web::Request& r);
// Template handlers are split between two families: this one, GetTemplate, GetTemplates and
// DeleteTemplate are declared under backups/, and the recipe templates under templates/.
Answer GetInstanceTemplates(app::Context& ctx, const web::Request& r);
Answer GetTemplate(app::Context& ctx, const web::Request& r);
Answer GetTemplates(app::Context& ctx, const web::Request& r);

// clusters/cluster_lifecycle.cpp
Answer ClusterFactoryReset(app::Context& ctx, const web::Request& r);
Answer DeleteCluster(app::Context& ctx, const web::Request& r);
Answer GetMigratableClusters(app::Context& ctx, const web::Request& r);
// CreateCluster is not declared beside this one; it belongs to aws_clusters/aws_build.cpp further
// down.
Answer InitializeCluster(app::Context& ctx, const web::Request& r);
Answer MigrateCluster(app::Context& ctx, const web::Request& r);

// clusters/clusters.cpp
Answer AcceptClusters(app::Context& ctx, const web::Request& r);
Answer AddClusters(app::Context& ctx, const web::Request& r);
Answer ChangeLocation(app::Context& ctx, const web::Request& r);
Answer EditClusterName(app::Context& ctx, const web::Request& r);
Answer GetCluster(app::Context& ctx, const web::Request& r);
// The plural is a separate function from GetCluster, and swapping the two in a route row would
// still build.
Answer GetClusters(app::Context& ctx, const web::Request& r);
Answer GetClustersHostInfo(app::Context& ctx, const web::Request& r);

// recipes: playbook stage
// recipes/execution_status.cpp
Answer GetRecipeExecutionStatus(app::Context& ctx, const web::Request& r);

// scheduler/configuration.cpp
Answer GetConfigurations(app::Context& ctx, const web::Request& r);

// instances/console.cpp
Answer StartInstanceVNC(app::Context& ctx, const web::Request& r);
// The ResourceGroups variants are functions of their own with their own route rows, so a change to
// the signature or name of StartInstanceVNC does not carry over to this one.
Answer StartResourceGroupsInstanceVNC(app::Context& ctx, const web::Request& r);
Answer StopInstanceVNC(app::Context& ctx, const web::Request& r);
Answer StopResourceGroupsInstanceVNC(app::Context& ctx, const web::Request& r);

// clusters/cores.cpp
Answer GetClusterCores(app::Context& ctx, const web::Request& r);

// scheduler/dashboard.cpp
Answer GetAlerts(app::Context& ctx, const web::Request& r);
// Groups are not gathered by directory: scheduler/ files also appear at configuration,
// health_status, map_keys and repos. Search for the path comment before adding a new group.
Answer GetStats(app::Context& ctx, const web::Request& r);

// storage/datastores.cpp
Answer AddClusterDatastore(app::Context& ctx, const web::Request& r);
Answer DeleteClusterDatastore(app::Context& ctx, const web::Request& r);
Answer EditClusterDatastore(app::Context& ctx, const web::Request& r);
Answer GetClusterDatastore(app::Context& ctx, const web::Request& r);
Answer GetClusterDatastoreDisks(app::Context& ctx, const web::Request& r);
// Same type as GetClusterDatastore and one letter longer, so the compiler cannot tell a list row
// from a single-record row.
Answer GetClusterDatastores(app::Context& ctx, const web::Request& r);

// resource_groups/dhcp_subnets.cpp
Answer AddClusterDHCPSubnet(app::Context& ctx, const web::Request& r);
Answer DeleteClusterDHCPSubnet(app::Context& ctx, const web::Request& r);
Answer GetClusterDHCPSubnet(app::Context& ctx, const web::Request& r);
Answer GetClusterDHCPSubnets(app::Context& ctx, const web::Request& r);

// storage/disks.cpp
Answer GetClusterDisks(app::Context& ctx, const web::Request& r);
Answer GetInitializedDisk(app::Context& ctx, const web::Request& r);
// Not to be confused with GetUnconfiguredDisks, which lacks the "Node" and is a separate handler
// of the same type.
Answer GetNodeUnconfiguredDisks(app::Context& ctx, const web::Request& r);
Answer GetUnconfiguredDisks(app::Context& ctx, const web::Request& r);
// Spelt with an "s", while GetInitializedDisk and InitializeCluster use a "z"; the definition and
// the route row must keep the difference.
Answer InitialiseDisk(app::Context& ctx, const web::Request& r);

// storage/flavors.cpp
Answer AddClusterFlavor(app::Context& ctx, const web::Request& r);
Answer DeleteClusterFlavor(app::Context& ctx, const web::Request& r);
Answer GetClusterFlavors(app::Context& ctx, const web::Request& r);

// scheduler/health_status.cpp
Answer GetHealthStatus(app::Context& ctx, const web::Request& r);

// storage/images.cpp
Answer DeleteImageFromCluster(app::Context& ctx, const web::Request& r);
// Should this handler stream its answer, any failure has to be found before it returns: Run writes
// the status first and only then starts the stream, so the status cannot change afterwards.
Answer DownloadImageFromCluster(app::Context& ctx, const web::Request& r);
Answer GetImageFromCluster(app::Context& ctx, const web::Request& r);
Answer GetImages(app::Context& ctx, const web::Request& r);
// Three names lie close together here: GetImages, GetImageFromCluster and this one. Each is a
// separate function that any route row would accept.
Answer GetImagesFromCluster(app::Context& ctx, const web::Request& r);

// instances/instance_ops.cpp
Answer AddInstanceInterface(app::Context& ctx, const web::Request& r);
Answer AssociatePublicIPInstance(app::Context& ctx, const web::Request& r);
// The counterpart of AssociatePublicIPInstance, though its name has no "Instance" in it, unlike
// the other ResourceGroups variants of this family. DisassociateResourceGroupsPublicIP follows the
// same pattern.
Answer AssociateResourceGroupsPublicIP(app::Context& ctx, const web::Request& r);
Answer AttachCDROMToInstance(app::Context& ctx, const web::Request& r);
Answer AttachCDROMToResourceGroupsInstance(app::Context& ctx, const web::Request& r);
Answer AttachPCIDevicesToInstance(app::Context& ctx, const web::Request& r);
// The PCI attach and detach handlers are declared in this family, while the matching PLT ones
// belong to resource_groups/plt_devs.cpp.
Answer AttachPCIDevicesToResourceGroupsInstance(app::Context& ctx, const web::Request& r);
Answer DetachCDROMFromInstance(app::Context& ctx, const web::Request& r);
Answer DetachCDROMFromResourceGroupsInstance(app::Context& ctx, const web::Request& r);
Answer DetachPCIDevicesFromInstance(app::Context& ctx, const web::Request& r);
Answer DetachPCIDevicesFromResourceGroupsInstance(app::Context& ctx, const web::Request& r);
Answer DisassociatePublicIPInstance(app::Context& ctx, const web::Request& r);
Answer DisassociateResourceGroupsPublicIP(app::Context& ctx, const web::Request& r);
Answer EditInstanceUserData(app::Context& ctx, const web::Request& r);
Answer EditResourceGroupsInstanceUserData(app::Context& ctx, const web::Request& r);
Answer GetInstanceUserData(app::Context& ctx, const web::Request& r);
Answer GetMigrateInstanceDraviks(app::Context& ctx, const web::Request& r);
Answer GetResizeInstanceDatastores(app::Context& ctx, const web::Request& r);
Answer GetResizeInstanceFlavors(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupsInstanceUserData(app::Context& ctx, const web::Request& r);
Answer MigrateInstance(app::Context& ctx, const web::Request& r);
// Only the word "Cluster" separates this from RefreshInstanceExternalDHCPIPs, and the two are
// interchangeable to the compiler.
Answer RefreshInstanceClusterExternalDHCPIPs(app::Context& ctx, const web::Request& r);
Answer RefreshInstanceExternalDHCPIPs(app::Context& ctx, const web::Request& r);
Answer RemoveInstanceInterface(app::Context& ctx, const web::Request& r);
Answer RenameInstance(app::Context& ctx, const web::Request& r);
Answer RenameResourceGroupsInstance(app::Context& ctx, const web::Request& r);
Answer ResizeInstance(app::Context& ctx, const web::Request& r);
Answer ResizeResourceGroupsInstance(app::Context& ctx, const web::Request& r);

// instances/instances.cpp
Answer CreateInstance(app::Context& ctx, const web::Request& r);
Answer DeleteInstance(app::Context& ctx, const web::Request& r);
Answer DeleteResourceGroupsInstance(app::Context& ctx, const web::Request& r);
// A handler that builds a long list can hold an AnswerGate while it does so. There are as many
// slots as hardware threads but at least 2, so 8 threads give 8 slots and 1 gives 2. Take one gate
// per request: with 2 slots, two requests that each hold one and wait for a second would wait
// forever.
Answer GetAllInstances(app::Context& ctx, const web::Request& r);
Answer GetInstance(app::Context& ctx, const web::Request& r);
Answer GetInstanceCredentials(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupsInstance(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupsInstanceCredentials(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupsInstances(app::Context& ctx, const web::Request& r);
// Unlike most of its neighbours, this one has no ResourceGroups variant declared here.
Answer InstanceAction(app::Context& ctx, const web::Request& r);

// accounts/login.cpp
Answer Authenticate(app::Context& ctx, const web::Request& r);
// Headers that a handler attaches with Answer::With are written by Run before the status. Run adds
// each of them to the response, except Content-Type, which replaces the value set by the chain.
Answer Logout(app::Context& ctx, const web::Request& r);

// accounts/maintenance.cpp
Answer GoToMaintenance(app::Context& ctx, const web::Request& r);
// A handler that needs the caller can rely on the context even on a public route: when
// authentication has stored no client, the lookup falls back to app::GetClient on the request.
Answer GoToNormalMode(app::Context& ctx, const web::Request& r);

// scheduler/map_keys.cpp
Answer GetMapKeys(app::Context& ctx, const web::Request& r);

// backups/moves.cpp
Answer DeleteInstanceMove(app::Context& ctx, const web::Request& r);
Answer GetInstanceMove(app::Context& ctx, const web::Request& r);
Answer GetInstanceMoves(app::Context& ctx, const web::Request& r);
Answer MoveInstanceToCluster(app::Context& ctx, const web::Request& r);
// Declared with the moves and not with the other ResourceGroups variants, which are mostly found
// under instances/.
Answer MoveResourceGroupsInstanceToCluster(app::Context& ctx, const web::Request& r);

// resource_groups/networks.cpp
Answer AddClusterNetworks(app::Context& ctx, const web::Request& r);
Answer DeleteClusterNetwork(app::Context& ctx, const web::Request& r);
Answer EditClusterNetwork(app::Context& ctx, const web::Request& r);
Answer GetClusterNetwork(app::Context& ctx, const web::Request& r);
Answer GetClusterNetworkIPs(app::Context& ctx, const web::Request& r);
Answer GetClusterNetworkVifs(app::Context& ctx, const web::Request& r);
Answer GetClusterNetworks(app::Context& ctx, const web::Request& r);
Answer GetControllerNetwork(app::Context& ctx, const web::Request& r);

// clusters/nodes.cpp
Answer DeletePhysicalNode(app::Context& ctx, const web::Request& r);
// Answers 200 with what the model returns for the pair of ids. An unusable cluster id is refused
// with 10119124, an unusable node id with 10119125.
Answer GetClusterInstancesOfNode(app::Context& ctx, const web::Request& r);
// Needs both "cl_id" and "node_id" in its route pattern; they are refused with 10119117 and
// 10119118 respectively.
Answer GetClusterNode(app::Context& ctx, const web::Request& r);
// Its route pattern must call the cluster variable "id", where the other node handlers read
// "cl_id". Renaming the variable in the route alone would make PathID look for a name that is no
// longer there.
Answer GetClusterNodes(app::Context& ctx, const web::Request& r);
Answer GetClusterResourceGroupsOfNode(app::Context& ctx, const web::Request& r);
// Answers 200 with the model's verdict for the node. DeletePhysicalNode does not call this check
// itself; it passes the ids and the force flag straight to the model.
Answer GetRemovalValidationOfNode(app::Context& ctx, const web::Request& r);
// Takes a ControllerNetConf as its JSON body and answers 202 on success; a body that cannot be
// decoded gets 400 with 10119127.
Answer IsolateNode(app::Context& ctx, const web::Request& r);
// Takes a NodeActionOpts as its JSON body. Success is 202, not the 200 of the read handlers, so a
// client that tests for 200 exactly would miss it.
Answer NodeAction(app::Context& ctx, const web::Request& r);

// resource_groups/pci_devs.cpp
Answer GetClusterPCIdevs(app::Context& ctx, const web::Request& r);

// accounts/permissions.cpp
Answer CreatePermissionForRole(app::Context& ctx, const web::Request& r);
Answer DeletePermissionForRole(app::Context& ctx, const web::Request& r);
// A handler that depends on the caller's role gets it from CallerRole, which gives a 401 refusal
// with code 10100001 when there is no logged-in client.
Answer GetPermissions(app::Context& ctx, const web::Request& r);
Answer GetPermissionsPerRG(app::Context& ctx, const web::Request& r);
Answer UpdatePermissionForRGs(app::Context& ctx, const web::Request& r);

// resource_groups/plt_devs.cpp
Answer AddResourceGroupPLTDev(app::Context& ctx, const web::Request& r);
// Unlike the PCI equivalents in instances/instance_ops.cpp, the PLT attach and detach handlers are
// kept with the PLT device family.
Answer AttachPLTDevicesToInstance(app::Context& ctx, const web::Request& r);
Answer AttachPLTDevicesToResourceGroupsInstance(app::Context& ctx, const web::Request& r);
Answer DetachPLTDevicesFromInstance(app::Context& ctx, const web::Request& r);
Answer DetachPLTDevicesFromResourceGroupsInstance(app::Context& ctx, const web::Request& r);
Answer GetClusterPLTDevs(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupPLTDev(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupPLTDevs(app::Context& ctx, const web::Request& r);
Answer RemoveResourceGroupPLTDev(app::Context& ctx, const web::Request& r);

// scheduler/repos.cpp
Answer AddClusterRepo(app::Context& ctx, const web::Request& r);
Answer DeleteClusterRepo(app::Context& ctx, const web::Request& r);
Answer GetClusterRepos(app::Context& ctx, const web::Request& r);

// resource_groups/resource_groups.cpp
Answer AddResourceGroupCore(app::Context& ctx, const web::Request& r);
Answer AddResourceGroupDatastore(app::Context& ctx, const web::Request& r);
Answer AddResourceGroupNetwork(app::Context& ctx, const web::Request& r);
// The resource group's PCI handlers are declared here, not under pci_devs.cpp, which has just
// GetClusterPCIdevs. The PLT equivalents are in plt_devs.cpp.
Answer AddResourceGroupPCIDev(app::Context& ctx, const web::Request& r);
// A separate handler from CreateResourceGroup, which is declared in the recipes infrastructure
// group at the end of this header.
Answer CreateResourceGroupToCluster(app::Context& ctx, const web::Request& r);
Answer DeleteResourceGroup(app::Context& ctx, const web::Request& r);
Answer EditResourceGroup(app::Context& ctx, const web::Request& r);
Answer GetClusterPublicIPs(app::Context& ctx, const web::Request& r);
Answer GetResourceGroup(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupCore(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupCores(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupDatastore(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupDatastores(app::Context& ctx, const web::Request& r);
// Mind the four close names GetResourceGroup, GetResourceGroups, GetResourceGroupFromCluster and
// GetResourceGroupsFromCluster: all have the same type, so a mix-up shows only when the route is
// called.
Answer GetResourceGroupFromCluster(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupNetwork(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupNetworks(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupPCIDev(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupPCIDevs(app::Context& ctx, const web::Request& r);
Answer GetResourceGroups(app::Context& ctx, const web::Request& r);
Answer GetResourceGroupsFromCluster(app::Context& ctx, const web::Request& r);
Answer RemoveResourceGroupCore(app::Context& ctx, const web::Request& r);
Answer RemoveResourceGroupDatastore(app::Context& ctx, const web::Request& r);
Answer RemoveResourceGroupNetwork(app::Context& ctx, const web::Request& r);
Answer RemoveResourceGroupPCIDev(app::Context& ctx, const web::Request& r);

// accounts/roles.cpp
Answer AssignRole(app::Context& ctx, const web::Request& r);
Answer CreateRole(app::Context& ctx, const web::Request& r);
// Written with a capital "A", whereas DeassignProviderFromCluster and
// GetAvailableUsersForDeassignRole have a small one.
Answer DeAssignRole(app::Context& ctx, const web::Request& r);
Answer DeleteRole(app::Context& ctx, const web::Request& r);
Answer DisableRole(app::Context& ctx, const web::Request& r);
Answer EnableRole(app::Context& ctx, const web::Request& r);
Answer GetRole(app::Context& ctx, const web::Request& r);
Answer GetRoles(app::Context& ctx, const web::Request& r);

// aws_clusters/aws_build.cpp
Answer CreateCluster(app::Context& ctx, const web::Request& r);

// aws_clusters/aws_clusters.cpp
Answer AllocatePublicIPCluster(app::Context& ctx, const web::Request& r);
Answer GetEBSLimits(app::Context& ctx, const web::Request& r);
Answer ReleasePublicIPCluster(app::Context& ctx, const web::Request& r);
Answer ValidateCreation(app::Context& ctx, const web::Request& r);

// providers/providers.cpp
Answer AssignProviderToCluster(app::Context& ctx, const web::Request& r);
// Plural, although the handlers for fetching one provider and deleting are GetProvider and
// DeleteProvider; there is no CreateProvider to name in a route row.
Answer CreateProviders(app::Context& ctx, const web::Request& r);
Answer DeassignProviderFromCluster(app::Context& ctx, const web::Request& r);
Answer DeleteProvider(app::Context& ctx, const web::Request& r);
Answer GetAvailabilityZones(app::Context& ctx, const web::Request& r);
Answer GetProvider(app::Context& ctx, const web::Request& r);
Answer GetProviderInstanceTypes(app::Context& ctx, const web::Request& r);
Answer GetProviders(app::Context& ctx, const web::Request& r);
Answer GetProvidersModesAvailability(app::Context& ctx, const web::Request& r);

// backups/scheduled_snapshots.cpp
Answer CreateScheduledSnapshot(app::Context& ctx, const web::Request& r);
Answer DeleteScheduledSnapshot(app::Context& ctx, const web::Request& r);
Answer GetScheduledSnapshot(app::Context& ctx, const web::Request& r);
Answer GetScheduledSnapshots(app::Context& ctx, const web::Request& r);

// accounts/users.cpp
Answer CreateUser(app::Context& ctx, const web::Request& r);
Answer DeleteUser(app::Context& ctx, const web::Request& r);
Answer EditPassword(app::Context& ctx, const web::Request& r);
Answer EditUser(app::Context& ctx, const web::Request& r);
Answer GetAvailableUsersForAssignRole(app::Context& ctx, const web::Request& r);
// Pairs with GetAvailableUsersForAssignRole. The two names differ by a short prefix in the middle,
// which is easy to overlook in a route row.
Answer GetAvailableUsersForDeassignRole(app::Context& ctx, const web::Request& r);
Answer GetUser(app::Context& ctx, const web::Request& r);
Answer GetUsers(app::Context& ctx, const web::Request& r);

// storage/vdisks.cpp
Answer CreateClusterVDiskSnapshot(app::Context& ctx, const web::Request& r);
Answer CreateClusterVDiskTemplate(app::Context& ctx, const web::Request& r);
Answer DeleteClusterVDisk(app::Context& ctx, const web::Request& r);
Answer GetClusterVDisk(app::Context& ctx, const web::Request& r);
Answer GetClusterVDisks(app::Context& ctx, const web::Request& r);
Answer RenameClusterVDisk(app::Context& ctx, const web::Request& r);

// templates/recipe_templates.cpp
Answer AddRecipesRepository(app::Context& ctx, const web::Request& r);
Answer CloneRecipeTemplate(app::Context& ctx, const web::Request& r);
// The template file handlers shorten the word to "Rcp" while the template handlers spell out
// "Recipe", so a search for one form misses the other.
Answer CreateRcpTemplateFile(app::Context& ctx, const web::Request& r);
Answer CreateRecipeTemplate(app::Context& ctx, const web::Request& r);
Answer DeleteRcpTemplateFile(app::Context& ctx, const web::Request& r);
Answer DeleteRecipeImage(app::Context& ctx, const web::Request& r);
Answer DeleteRecipeTemplate(app::Context& ctx, const web::Request& r);
Answer DisableRecipesRepository(app::Context& ctx, const web::Request& r);
Answer EditRcpTemplateFile(app::Context& ctx, const web::Request& r);
Answer EditRecipeResources(app::Context& ctx, const web::Request& r);
Answer EditRecipeTemplate(app::Context& ctx, const web::Request& r);
Answer EditRecipeTemplatePermissions(app::Context& ctx, const web::Request& r);
// Plural form of EditRecipeTemplatePermissions, with one letter between them. The two Get handlers
// for permissions are paired in the same way.
Answer EditRecipeTemplatesPermissions(app::Context& ctx, const web::Request& r);
Answer EnableRecipesRepository(app::Context& ctx, const web::Request& r);
Answer ExportRecipeTemplate(app::Context& ctx, const web::Request& r);
Answer GetCloneRecipeTemplateProposedName(app::Context& ctx, const web::Request& r);
Answer GetRcpTemplateFile(app::Context& ctx, const web::Request& r);
Answer GetRecipeResources(app::Context& ctx, const web::Request& r);
Answer GetRecipeTemplate(app::Context& ctx, const web::Request& r);
Answer GetRecipeTemplatePermissions(app::Context& ctx, const web::Request& r);
Answer GetRecipeTemplates(app::Context& ctx, const web::Request& r);
Answer GetRecipeTemplatesPermissions(app::Context& ctx, const web::Request& r);
Answer GetRecipesRepositories(app::Context& ctx, const web::Request& r);
Answer HideRecipeTemplate(app::Context& ctx, const web::Request& r);
// The name begins with "Raname", and its definition and route rows must repeat it letter for
// letter. Renaming it means changing all of them together.
Answer RanameRcpTemplateFile(app::Context& ctx, const web::Request& r);
Answer RemoveRecipesRepository(app::Context& ctx, const web::Request& r);
Answer SyncRcpTemplateFiles(app::Context& ctx, const web::Request& r);
Answer UnhideRecipeTemplate(app::Context& ctx, const web::Request& r);
// Declared as a function apart from EditRcpTemplateFile, so each has its own route row and neither
// stands in for the other.
Answer UpdateContentRcpTemplateFile(app::Context& ctx, const web::Request& r);
Answer UpdateRecipesTemplates(app::Context& ctx, const web::Request& r);
// The request is const, so std::move on its body would quietly make a copy; a large body is better
// read in place.
Answer UploadRecipeImage(app::Context& ctx, const web::Request& r);
Answer ValidateRecipeResources(app::Context& ctx, const web::Request& r);

// recipes: runs (recipes/runs.cpp)
Answer CreateRecipe(app::Context& ctx, const web::Request& r);
Answer CreateRecipeClusterAndRG(app::Context& ctx, const web::Request& r);
Answer DeleteRecipe(app::Context& ctx, const web::Request& r);
// To withdraw a handler such as this, its route row has to change along with the declaration: a
// row that still names it no longer compiles, while Unavailable keeps the route answering 501.
Answer ExecuteRecipeOnInstalledRecipe(app::Context& ctx, const web::Request& r);
Answer GetRecipeAnsibleLogs(app::Context& ctx, const web::Request& r);
Answer GetRecipes(app::Context& ctx, const web::Request& r);

// recipes: infrastructure
Answer CreateResourceGroup(app::Context& ctx, const web::Request& r);
// The comment above this group gives no source file, unlike the other families, so look for these
// definitions by function name.
Answer GetCompatibleAssets(app::Context& ctx, const web::Request& r);

}  // namespace handlers
