// Loading of the configuration: one table of keys, each with its field, its kind and, for the
// paths under the home folder, the suffix its default is built from.
#include "confs/confs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <variant>

#include <toml++/toml.h>

#include "os/files.hpp"

namespace confs {

// Holds just the member initialisers until Load() replaces it: the lists and image names that
// Defaults() fills and the paths under the home folder are still empty. It is replaced without a
// lock, so Load() has to finish before another thread reads it.
Configuration Conf;

namespace {

using C = Configuration;
using Field = std::variant<int64_t C::*, uint64_t C::*, std::string C::*, bool C::*,
                           std::vector<std::string> C::*, std::map<std::string, std::string> C::*>;

// One row of the table. The type of the member pointer picks the alternative of `field`, and
// through it the rule by which the value is read. A member whose type is not among Field's
// alternatives does not compile.
struct Key {
  const char* name;
  Field field;
  // A suffix needs a std::string member: FromTable() takes the field as one, and std::get would
  // throw for another type.
  const char* home_suffix = nullptr;  // default = home folder + this (nullptr: fixed default)
};

// In the order of the record's fields.
const Key kKeys[] = {
    {"expiration_cookie", &C::ExpirationCookie},
    {"port", &C::ServerPort},
    {"mysql_user", &C::MySQLUser},
    {"mysql_password", &C::MySQLPassword},
    {"home_folder", &C::HomeFolder},
    {"controller_username", &C::ControllerUsername},
    {"controller_password", &C::ControllerPassword},
    {"dk_image_name", &C::DKImageNames},
    {"product_code", &C::ProductCode},
    {"default_cidr", &C::DefaultCIDR},
    {"default_net_descriptions", &C::DefaultNetDescriptions},
    {"manager_vm_node_type", &C::ManagerVMNodeType},
    {"manager_vm_node_type_ap1", &C::ManagerVMNodeTypeAP1},
    {"scripts_path", &C::ScriptsPath, "/scripts"},
    {"manager_vm_path", &C::ManagerVMPath},
    {"aws_debug", &C::AWSDebug},
    {"templates_sync_period_seconds", &C::TemplatesSyncPeriodSeconds},
    {"clusters_sync_period_seconds", &C::AssetsSyncPeriodSeconds},
    {"clusters_health_status_period_seconds", &C::ClusterHealthStatusPeriodSeconds},
    {"cleanup_deleted_assets_after_hours", &C::CleanupDeletedAssetsAfterHours},
    {"cluster_web_conf_template_file", &C::ClusterWebConfTemplateFile},
    {"cluster_expose_port_offset", &C::ClusterExposePortOffset},
    {"cluster_secure_expose_port_offset", &C::ClusterSecureExposePortOffset},
    {"update_stats_sync_seconds", &C::UpdateStatsPeriodSeconds},
    {"number_of_stats", &C::NumberOfStats},
    {"number_of_alerts", &C::NumberOfAlerts},
    {"db_backup_folder", &C::DBBackupFolder, ""},
    {"db_backup_s3_folder", &C::DBBackupS3Folder},
    {"db_backup_file_prefix", &C::DBBackupFilePrefix},
    {"db_backup_period_minutes", &C::DBBackupPeriodMinutes},
    {"db_total_backups", &C::DBTotalBackups},
    {"support_create_cluster", &C::SupportCreateCluster},
    {"ssh_folder", &C::SSHKeysFolder, "/.ssh/"},
    {"ssh_backup_folder", &C::SSHBackupFolder, "/sshKeys/"},
    {"default_jorv_username", &C::DefaultJORVUsername},
    {"default_jorv_password", &C::DefaultJORVPassword},
    {"default_jorv_email", &C::DefaultJORVEmail},
    {"reserved_physical_port", &C::ReservedPhysicalPort},
    {"authorized_keys_file", &C::AuthorizedKeysFile, "/.ssh/authorized_keys"},
    {"jorv_private_key_path", &C::JorvPrivateKeyPath, "/.ssh/manager_vm.pem"},
    {"jorv_public_key_path", &C::JorvPublicKeyPath, "/.ssh/manager_vm.pub"},
    {"jorv_private_key_name", &C::JorvPrivateKeyName},
    {"min_cluster_port", &C::MinClusterPort},
    {"max_cluster_port", &C::MaxClusterPort},
    {"max_pending_clusters", &C::MaxPendingClusters},
    {"min_vnc_port", &C::MinVNCPort},
    {"max_vnc_port", &C::MaxVNCPort},
    {"vnc_max_retries", &C::VNCMaxRetries},
    {"min_recipe_ssh_tunnel_port", &C::MinRecipeSSHTunnelPort},
    {"max_recipe_ssh_tunnel_port", &C::MaxRecipeSSHTunnelPort},
    {"max_sched_snaps", &C::MaxSchedSnapsPerVM},
    {"recipe_folder", &C::RecipeFolder, "/recipes"},
    {"recipe_tmp_folder", &C::RecipeTmpFolder, "/Downloads"},
    {"recipe_url", &C::RecipeURL},
    {"proto_recipe_template_name", &C::ProtoRecipeTemplateName},
    {"recipe_templates_sync_time_mins", &C::RecipeTemplatesSyncTimeMins},
    {"max_recipe_template_upload_size_mb", &C::MaxRecipeTemplateUploadSizeMB},
    {"trusted_proxies", &C::TrustedProxies},
    {"unfinished_upload_expiry_mins", &C::UnfinishedUploadExpiryMins},
    {"max_recipe_template_image_size_kb", &C::MaxRecipeTemplateImageSizeKB},
    {"user_recipes_folder_name", &C::UserRecipesFolderName},
    {"max_recipe_template_unpacked_size_mb", &C::MaxRecipeTemplateUnpackedSizeMB},
    {"max_recipe_template_archive_members", &C::MaxRecipeTemplateArchiveMembers},
    {"recipe_repo_list_max_kb", &C::RecipeRepoListMaxKB},
    {"recipe_repo_list_max_entries", &C::RecipeRepoListMaxEntries},
    {"recipe_repo_read_timeout_secs", &C::RecipeRepoReadTimeoutSecs},
    {"recipe_repo_sync_timeout_secs", &C::RecipeRepoSyncTimeoutSecs},
    {"alpine_docker_image_id", &C::AlpineDockerImageId},
    {"docker_host", &C::DockerHost},
    {"docker_tls_verify", &C::DockerTLSVerify},
    {"docker_cert_path", &C::DockerCertPath},
    {"docker_api_version", &C::DockerAPIVersion},
    {"docker_container_image", &C::DockerContainerImage},
    {"docker_call_timeout_secs", &C::DockerCallTimeoutSecs},
    {"max_docker_answer_mb", &C::MaxDockerAnswerMB},
    {"eth_id", &C::EthID},
    {"ntp_servers_conf_file", &C::NTPServersConfFile},
    {"zone_info_dir", &C::ZoneInfoDir},
    {"create_backup_timeout", &C::CreateBackupTimeout},
    {"download_image_timeout", &C::DownloadImageTimeout},
    {"instances_get_ip_timeout", &C::InstancesGetIPTimeout},
    {"stop_instance_timeout", &C::StopInstanceTimeout},
    {"create_instance_timeout", &C::CreateInstanceTimeout},
    {"delete_instance_timeout", &C::DeleteInstanceTimeout},
    {"create_cluster_timeout", &C::CreateClusterTimeout},
    {"aws_cluster_exist_disk_timeout_mins", &C::AWSClusterExistDiskTimeoutMins},
    {"aws_cluster_becomes_enabled_timeout_mins", &C::AWSClusterBecomesEnabledTimeoutMins},
    {"aws_cluster_all_disk_ready_timeout_mins", &C::AWSClusterAllDiskSReadyTimeoutMins},
    {"aws_create_tags_retries", &C::AWSCreateTagsRetries},
    {"aws_create_tags_retry_interval_secs", &C::AWSCreateTagsRetryIntervalSecs},
    {"max_aws_answer_mb", &C::MaxAWSAnswerMB},
    {"max_aws_list_pages", &C::MaxAWSListPages},
    {"max_aws_list_mb", &C::MaxAWSListMB},
    {"aws_call_timeout_secs", &C::AWSCallTimeoutSecs},
    {"management_aliveness_timeout_mins", &C::ManagementAlivenessTimeoutMins},
    {"create_node_timeout_mins", &C::CreateNodeTimeoutMins},
    {"power_on_controller_aliveness_timeout_mins", &C::PowerOnControllerAlivenessTimeoutMins},
    {"node_aliveness_timeout_mins", &C::NodeAlivenessTimeoutMins},
    {"osd_is_up_timeout_mins", &C::OsdIsUpTimeoutMins},
    {"check_image_status_retries", &C::CheckImageStatusRetries},
    {"download_image_timeout_mins", &C::DownloadImageTimeoutMins},
    {"create_instance_timeout_mins", &C::CreateInstanceTimeoutMins},
    {"create_instance_jorv_connection_retries_per_10_secs", &C::CreateInstanceJORVConnectionRetriesPer10Secs},
    {"recipe_execution_timeout_secs", &C::RecipeExecutionTimeoutSecs},
    {"delete_instance_to_jorv_connection_retries", &C::DeleteInstanceToJORVConnectionRetries},
    {"public_key_for_encryption", &C::PublicKeyForEncryption, "/.ssh/id_rsa_jorv.pub.pem"},
    {"private_key_for_decryption", &C::PrivateKeyForDecryption, "/.ssh/id_rsa_jorv"},
    {"aws_instance_types", &C::AWSInstanceTypes},
    {"aws_image_owners", &C::AWSImageOwners},
    {"aws_ingress_cidrs", &C::AWSIngressCIDRs},
    {"ssh_known_hosts_file", &C::SSHKnownHostsFile, "/.ssh/jorv_known_hosts"},
    {"ssh_connect_attempts", &C::SSHConnectAttempts},
    {"ssh_command_attempts", &C::SSHCommandAttempts},
    {"max_public_ips_per_request", &C::MaxPublicIPsPerRequest},
    {"aws_meta_url", &C::AWSMetaURL},
    {"default_timeout", &C::DefaultTimeout},
    {"default_node_reboot_timeout", &C::DefaultNodeRebootTimeout},
    {"cluster_update_timeout_mins", &C::ClusterUpdateTimeoutMins},
    {"keep_completed_move_history", &C::KeepCompletedMoveHistory},
    {"quenlor_calls_timeout_secs", &C::QuenlorCallsTimeoutSecs},
    {"max_quenlor_answer_mb", &C::MaxQuenlorAnswerMB},
    {"quenlor_username", &C::QuenlorUsername},
    {"quenlor_user_password", &C::QuenlorUserPassword},
    {"quenlor_user_email", &C::QuenlorUserEmail},
    {"default_appLibrary_repo_name", &C::DefaultAppLibraryRepoName},
    {"default_appLibrary_repo_url", &C::DefaultAppLibraryRepoURL},
    {"max_parallel_backups_per_cluster", &C::MaxParallelBackupsPerCluster},
    {"template_status_update_interval_seconds", &C::TemplateStatusUpdateIntervalSeconds},
    {"minimum_ebs_volumes", &C::MinimumEBSVolumes},
    {"maximum_ebs_volumes", &C::MaximumEBSVolumes},
    {"minimum_gp_size_ebs", &C::MinimumGPSizeEBS},
    {"maximum_gp_size_ebs", &C::MaximumGPSizeEBS},
    {"minimum_io_size_ebs", &C::MinimumIOSizeEBS},
    {"maximum_io_size_ebs", &C::MaximumIOSizeEBS},
    {"io1_iops_per_gb", &C::IO1IOPSPerGB},
    {"io2_iops_per_gb", &C::IO2IOPSPerGB},
    {"minimum_iops_number_io", &C::MinimumIOPSNumberIO},
    {"minimum_iops_number_gp", &C::MinimumIOPSNumberGP},
    {"cluster_map_access_token", &C::ClusterMapAccessToken},
    {"cluster_map_style_id", &C::ClusterMapStyleID},
    {"cluster_map_username", &C::ClusterMapUsername},
    {"cluster_map_api_url", &C::ClusterMapAPIURL},
    {"cluster_map_token_scopes", &C::ClusterMapTokenScopes},
    {"update_jorv_health_services_seconds", &C::UpdateJorvHealthServicesSeconds},
    {"update_jorv_health_resources_seconds", &C::UpdateJorvHealthResourcesSeconds},
    {"cluster_initialize_network_start_ip", &C::ClusterInitializeNetworkStartIP},
    {"cluster_initialize_network_end_ip", &C::ClusterInitializeNetworkEndIP},
    {"cluster_initialize_network_gateway", &C::ClusterInitializeNetworkGateway},
    {"cluster_initialize_network_prefix", &C::ClusterInitializeNetworkPrefix},
};

const std::map<std::string, std::string> kDKImageDefaults = {
    {"manager", "ubuntu/images/hvm-ssd/ubuntu-jammy-22.04-amd64-server-20230919"},
    {"primary", "DKImage_v4.2.10"},
    {"secondary", "DKImage_v4.2.10"},
};

// Adds the values of the map and list fields to the member initialisers. The paths under the home
// folder stay empty here, since the file may change that folder; FromTable() fills them in.
Configuration Defaults() {
  Configuration c;
  c.DKImageNames = kDKImageDefaults;
  c.DefaultNetDescriptions = {"DK Mgt", "Openstack PUB", "DK Mgt", "DK Mgt"};
  // The four named entries and these 11 make 15 descriptions. A file that sets the key replaces
  // the whole list, so it has to give every entry it wants.
  for (int i = 0; i < 11; ++i) c.DefaultNetDescriptions.push_back("External NIC");
  c.AWSInstanceTypes = {"i3.metal", "i3en.metal", "z1d.metal", "m5.metal",
                        "m5d.metal", "c5.metal", "c5d.metal"};
  c.AWSImageOwners = {"self"};
  c.AWSIngressCIDRs = {"0.0.0.0/0"};
  c.ClusterMapTokenScopes = {"styles:tiles", "styles:read", "fonts:read", "datasets:read", "vision:read"};
  return c;
}

// Carries one key's value from the document into the record; both are held by reference and have
// to outlive it. A missing key leaves the field as it was, so the field must hold its default
// before the call.
struct Reader {
  const toml::table& doc;
  Configuration& c;

  void operator()(const Key& k) {
    const toml::node* n = doc.get(k.name);
    // c.*member is an lvalue of the field's own type and the overloads of take() accept non-const
    // references, so no conversion can pick a neighbour: a bool field cannot land in the int64_t
    // overload.
    std::visit([&](auto member) { take(n, c.*member); }, k.field);
  }

  // Nothing is converted, and TOML tells integers from floats and strings: port = 9000 is taken,
  // while port = 9000.0 and port = "9000" leave the 8999 of the record.
  static void take(const toml::node* n, int64_t& f) {
    if (n && n->is_integer()) f = n->as_integer()->get();
  }
  static void take(const toml::node* n, uint64_t& f) {
    if (n && n->is_integer()) f = static_cast<uint64_t>(n->as_integer()->get());
  }
  static void take(const toml::node* n, std::string& f) {
    if (n && n->is_string()) f = n->as_string()->get();
  }
  static void take(const toml::node* n, bool& f) {
    if (n && n->is_boolean()) f = n->as_boolean()->get();
  }
  // The list is replaced as a whole or not at all. It is built aside in `out`, so a non-string met
  // halfway, as in ["a", 1], does not leave the field half filled. An empty array is a valid value
  // and empties the field.
  static void take(const toml::node* n, std::vector<std::string>& f) {
    if (!n || !n->is_array()) return;
    std::vector<std::string> out;
    for (const auto& e : *n->as_array()) {
      if (!e.is_string()) return;  // an array holding non-strings keeps the default
      out.push_back(e.as_string()->get());
    }
    f = std::move(out);
  }
  static void take(const toml::node* n, std::map<std::string, std::string>& f) {
    // Every string entry of the table is taken; the three node types keep their defaults
    // when the table lacks them. Not a table: the defaults stand.
    if (!n || !n->is_table()) return;
    // Merges into the defaults: a table with just primary = "X" changes that name and keeps
    // manager and secondary. A name not yet in the map is added, and a non-string entry is skipped
    // while its neighbours are still taken.
    for (const auto& [k, v] : *n->as_table())
      if (v.is_string()) f[std::string(k.str())] = v.as_string()->get();
  }
};

// Turns a parsed document into a complete record: the fixed defaults first, then the keys in table
// order, then the bound derived from the upload limit. An empty table goes the same way and yields
// every default.
Configuration FromTable(const toml::table& doc) {
  Configuration c = Defaults();
  Reader r{doc, c};
  // home_folder first: the defaults of several keys are built from it.
  for (const Key& k : kKeys)
    if (std::string_view(k.name) == "home_folder") r(k);
  for (const Key& k : kKeys) {
    // The default has to be written before r(k), or it would overwrite the path from the file.
    // With home_folder = "/srv/j" and no scripts_path the result is "/srv/j/scripts"; with
    // scripts_path = "/opt/s" the next step puts that in its place. The parts are joined as they
    // stand, so the suffix brings its own slash.
    if (k.home_suffix) c.*std::get<std::string C::*>(k.field) = c.HomeFolder + k.home_suffix;
    r(k);
  }
  // The unpack bound follows the upload limit unless the file sets it above 0.
  if (!doc.contains("max_recipe_template_unpacked_size_mb") || c.MaxRecipeTemplateUnpackedSizeMB <= 0) {
    // Needs the final upload limit, so it comes after the loop. With
    // max_recipe_template_upload_size_mb = 200 and no unpack key the bound is 50 * 200 = 10000,
    // not the record's 25000, which fits the default limit of 500. A 0 in the file gives the
    // derived bound too; it does not mean unlimited.
    c.MaxRecipeTemplateUnpackedSizeMB = 50 * c.MaxRecipeTemplateUploadSizeMB;
  }
  return c;
}

}  // namespace

std::string ConfigPath() {
  const char* env = getenv("JORV_API_CONF");
  // getenv gives nullptr for an unset variable, and a std::string must not be built from that, so
  // the pointer is tested before its first character.
  return env && *env ? std::string(env) : std::string(kDefaultPath);
}

// A syntax error anywhere discards the whole text: toml::parse throws before FromTable() sees a
// table, so values ahead of the bad line are not kept either.
base::Result<Configuration> Parse(std::string_view text) {
  try {
    toml::table doc = toml::parse(text);
    return {FromTable(doc), {}};
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << "toml: line " << e.source().begin.line << ", column " << e.source().begin.column << ": "
       << e.description();
    // Reading an empty table, rather than returning Defaults(), also sets the paths under the home
    // folder.
    return {FromTable(toml::table{}), base::Error(os.str())};
  }
}

base::Result<Configuration> ParseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {FromTable(toml::table{}), base::Error(os::PathError("open", path, errno))};
  std::stringstream ss;
  // An empty file puts nothing in and sets the fail state of `ss`, but ss.str() is then an empty
  // text, which is a valid document: every default and no error. A missing file gives the same
  // values with an error.
  ss << in.rdbuf();
  if (in.bad()) return {FromTable(toml::table{}), base::Error("read " + path + ": input/output error")};
  return Parse(ss.str());
}

void Load() {
  auto [conf, err] = ParseFile(ConfigPath());
  // Taken over before the error is looked at, since the value is usable in both cases. A broken
  // file is thus reported below but does not stop the start.
  Conf = std::move(conf);
  if (err) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // The stamp takes 19 characters and the closing zero for a four-digit year, so it fits.
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    fprintf(stderr, "%s %s\n", stamp, err.Text().c_str());
    fflush(stderr);
  }
}

// The names come from the table the loader reads, so a new row shows up here by itself. Their
// order is that of the rows; nothing sorts them or compares them with the record.
std::vector<std::string> KeyNames() {
  std::vector<std::string> out;
  for (const Key& k : kKeys) out.emplace_back(k.name);
  return out;
}

}  // namespace confs
