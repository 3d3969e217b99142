/*
 * Gathers the table schemas of the record types into one ordered list, so that work on the whole
 * database can walk it without knowing the types. Each entry comes from the type's own description
 * of its fields. A record type that is not entered here is passed over by whatever walks the list.
 */
#include "db/all_tables.hpp"

namespace db {

// The order of migration and of the purge of old soft-deleted rows.
const std::vector<const sql::TableSchema*>& AllTables() {
  // Built on the first call and shared by later ones; C++ makes this initialization happen once
  // even when threads race. Building it here rather than in a global also avoids depending on the
  // order in which other files' globals are set up. Only addresses are kept, so the schemas must
  // outlive the list.
  static const std::vector<const sql::TableSchema*> tables = {
      &sql::SchemaOf<User>(),
      &sql::SchemaOf<Role>(),
      &sql::SchemaOf<Cluster>(),
      &sql::SchemaOf<Permissions>(),
      &sql::SchemaOf<ResourceGroup>(),
      &sql::SchemaOf<Template>(),
      &sql::SchemaOf<RecipeTemplate>(),
      &sql::SchemaOf<Recipe>(),
      &sql::SchemaOf<RecipeVM>(),
      &sql::SchemaOf<ScheduledSnapshot>(),
      &sql::SchemaOf<MoveStatus>(),
      &sql::SchemaOf<Stat>(),
      &sql::SchemaOf<Alert>(),
      &sql::SchemaOf<AvailabilityZone>(),
      &sql::SchemaOf<Region>(),
      &sql::SchemaOf<Node>(),
      &sql::SchemaOf<Storage>(),
      &sql::SchemaOf<Instance>(),
      &sql::SchemaOf<InstanceInterface>(),
      &sql::SchemaOf<Image>(),
      &sql::SchemaOf<PciDev>(),
      &sql::SchemaOf<VDisk>(),
      &sql::SchemaOf<Network>(),
      &sql::SchemaOf<Datastore>(),
      &sql::SchemaOf<InstanceVNC>(),
      &sql::SchemaOf<RecipeNetwork>(),
      &sql::SchemaOf<RecipeDatastore>(),
      &sql::SchemaOf<Subnet>(),
      &sql::SchemaOf<Provider>(),
      &sql::SchemaOf<ResourceGroupNetwork>(),
      &sql::SchemaOf<NetworkPathMap>(),
      &sql::SchemaOf<NetworkVif>(),
      &sql::SchemaOf<ResourceGroupDatastore>(),
      &sql::SchemaOf<Disk>(),
      &sql::SchemaOf<Core>(),
      &sql::SchemaOf<Flavor>(),
      &sql::SchemaOf<SupportSession>(),
      &sql::SchemaOf<RecipeInstalledTemplate>(),
      &sql::SchemaOf<Info>(),
      &sql::SchemaOf<Repo>(),
      &sql::SchemaOf<TessikMessage>(),
      &sql::SchemaOf<WhiteLabel>(),
      &sql::SchemaOf<RecipeTemplateImage>(),
      &sql::SchemaOf<DHCPSubnet>(),
      &sql::SchemaOf<RecipeTemplatePermission>(),
      &sql::SchemaOf<RecipeTemplateFile>(),
      &sql::SchemaOf<RecipeTemplateRepos>(),
      &sql::SchemaOf<RecipeInstalledTemplateImage>(),
      &sql::SchemaOf<ClustersLocation>(),
      &sql::SchemaOf<PltDev>(),
      &sql::SchemaOf<ClusterHealthStatus>(),
      &sql::SchemaOf<JorvHealthStatus>(),
  };
  return tables;
}

}  // namespace db
