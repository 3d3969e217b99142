// The server's one configuration record, read once at start from a TOML file and only read
// afterwards. Every key has a default, so the server runs with an empty or missing file.
// Passwords, keys and tokens have no built-in value: they start empty.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace confs {

struct Configuration {
  int64_t ExpirationCookie = 36000;
  int64_t ServerPort = 8999;
  std::string MySQLUser = "jorv";
  std::string MySQLPassword;
  std::string HomeFolder = "/home/jorv-user";
  std::string ControllerUsername = "admin";
  std::string ControllerPassword;
  std::map<std::string, std::string> DKImageNames;
  std::string ProductCode;
  std::string DefaultCIDR = "172.37.0.0/16";
  std::vector<std::string> DefaultNetDescriptions;
  std::string ManagerVMNodeType = "t2.micro";
  std::string ManagerVMNodeTypeAP1 = "t3.micro";
  std::string ScriptsPath;  // home folder + "/scripts"
  std::string ManagerVMPath = "/home/ubuntu/";
  bool AWSDebug = false;
  uint64_t TemplatesSyncPeriodSeconds = 60;
  uint64_t AssetsSyncPeriodSeconds = 30;
  uint64_t ClusterHealthStatusPeriodSeconds = 120;
  uint64_t CleanupDeletedAssetsAfterHours = 240;
  std::string ClusterWebConfTemplateFile = "cluster-tmpl.conf";
  uint64_t ClusterExposePortOffset = 1000;
  uint64_t ClusterSecureExposePortOffset = 2000;
  uint64_t UpdateStatsPeriodSeconds = 30;
  int64_t NumberOfStats = 100;
  int64_t NumberOfAlerts = 100;
  std::string DBBackupFolder;  // the home folder itself
  std::string DBBackupS3Folder = "/metadata/jorv_db_backups";
  std::string DBBackupFilePrefix = "jorv2-db-";
  int64_t DBBackupPeriodMinutes = 30;
  int64_t DBTotalBackups = 5;
  bool SupportCreateCluster = false;
  std::string SSHKeysFolder;    // home folder + "/.ssh/"
  std::string SSHBackupFolder;  // home folder + "/sshKeys/"
  std::string DefaultJORVUsername = "orvella";
  std::string DefaultJORVPassword;
  std::string DefaultJORVEmail = "orvella@jorv.local";
  int64_t ReservedPhysicalPort = 1;
  std::string AuthorizedKeysFile;  // home folder + "/.ssh/authorized_keys"
  std::string JorvPrivateKeyPath;  // home folder + "/.ssh/manager_vm.pem"
  std::string JorvPublicKeyPath;   // home folder + "/.ssh/manager_vm.pub"
  std::string JorvPrivateKeyName = "manager_vm";
  int64_t MinClusterPort = 7000;
  int64_t MaxClusterPort = 8000;
  // How many announced clusters may wait for approval at once; further announcements are
  // refused, so that administrator adds keep tunnel ports to draw from.
  int64_t MaxPendingClusters = 50;
  int64_t MinVNCPort = 12000;
  int64_t MaxVNCPort = 13000;
  int64_t VNCMaxRetries = 5;
  int64_t MinRecipeSSHTunnelPort = 15000;
  int64_t MaxRecipeSSHTunnelPort = 16000;
  int64_t MaxSchedSnapsPerVM = 5;
  std::string RecipeFolder;     // home folder + "/recipes"
  std::string RecipeTmpFolder;  // home folder + "/Downloads"
  std::string RecipeURL = "http://recipes.jorv.local/LATEST";
  std::string ProtoRecipeTemplateName = "Prototype Recipe Template";
  int64_t RecipeTemplatesSyncTimeMins = 10;
  int64_t MaxRecipeTemplateUploadSizeMB = 500;
  // Addresses of the proxies whose X-Forwarded-Host/-Proto and Forwarded headers the upload
  // URLs follow; none by default.
  std::vector<std::string> TrustedProxies;
  // An unfinished upload is removed this many minutes after its last write (0: never).
  int64_t UnfinishedUploadExpiryMins = 1440;
  int64_t MaxRecipeTemplateImageSizeKB = 500;
  std::string UserRecipesFolderName = "user";
  // Bound on what one template archive may unpack to; unset: 50 times the upload limit.
  int64_t MaxRecipeTemplateUnpackedSizeMB = 25000;
  // Bound on the members of one template archive.
  int64_t MaxRecipeTemplateArchiveMembers = 50000;
  // Bounds of a repository sync: the template list's size and entries (archives are bounded by
  // the upload limit), the time a download may go without data, and the whole sync's time.
  int64_t RecipeRepoListMaxKB = 4096;
  int64_t RecipeRepoListMaxEntries = 10000;
  int64_t RecipeRepoReadTimeoutSecs = 60;
  int64_t RecipeRepoSyncTimeoutSecs = 3600;
  std::string AlpineDockerImageId =
      "sha256:87a02202d6af43d14eaa9d92a92541f84ffdd890d50639575281d7b3f00c4fee";
  std::string DockerHost;
  std::string DockerTLSVerify;
  std::string DockerCertPath;
  std::string DockerAPIVersion;
  std::string DockerContainerImage = "alpine/ansible";
  // Bound on one call to the Docker Engine (and on `docker -v`); the playbook container's own
  // run is bounded by RecipeExecutionTimeoutSecs.
  int64_t DockerCallTimeoutSecs = 120;
  // The longest answer of the Docker Engine that a call reads; a longer one fails the call.
  int64_t MaxDockerAnswerMB = 64;
  std::string EthID = "eth0";
  std::string NTPServersConfFile = "/etc/systemd/timesyncd.conf";
  std::string ZoneInfoDir = "/usr/share/zoneinfo/";
  int64_t CreateBackupTimeout = 7200;
  int64_t DownloadImageTimeout = 7200;
  int64_t InstancesGetIPTimeout = 600;
  int64_t StopInstanceTimeout = 600;
  int64_t CreateInstanceTimeout = 900;
  int64_t DeleteInstanceTimeout = 900;
  int64_t CreateClusterTimeout = 300;
  int64_t AWSClusterExistDiskTimeoutMins = 20;
  int64_t AWSClusterBecomesEnabledTimeoutMins = 10;
  int64_t AWSClusterAllDiskSReadyTimeoutMins = 2;
  int64_t AWSCreateTagsRetries = 5;
  int64_t AWSCreateTagsRetryIntervalSecs = 5;
  // Bounds of what AWS sends: one answer, and the pages of one listing in number and in size.
  int64_t MaxAWSAnswerMB = 16;
  int64_t MaxAWSListPages = 1000;
  int64_t MaxAWSListMB = 64;
  // The whole wait of one AWS call, retries included (file transfers: see lib/aws).
  int64_t AWSCallTimeoutSecs = 45;
  int64_t ManagementAlivenessTimeoutMins = 20;
  int64_t CreateNodeTimeoutMins = 50;
  int64_t PowerOnControllerAlivenessTimeoutMins = 20;
  int64_t NodeAlivenessTimeoutMins = 15;
  int64_t OsdIsUpTimeoutMins = 15;
  int64_t CheckImageStatusRetries = 5;
  int64_t DownloadImageTimeoutMins = 1000;
  int64_t CreateInstanceTimeoutMins = 30;
  int64_t CreateInstanceJORVConnectionRetriesPer10Secs = 60;
  // How long a playbook container may run before it is killed and the run fails.
  int64_t RecipeExecutionTimeoutSecs = 2400;
  int64_t DeleteInstanceToJORVConnectionRetries = 3;
  std::string PublicKeyForEncryption;   // home folder + "/.ssh/id_rsa_jorv.pub.pem"
  std::string PrivateKeyForDecryption;  // home folder + "/.ssh/id_rsa_jorv"
  std::vector<std::string> AWSInstanceTypes;
  // Owners whose images the node-image lookup by name accepts ("self" and account IDs), so that
  // a public image published by anyone under the same name is never taken.
  std::vector<std::string> AWSImageOwners;
  // The sources the security group of an AWS cluster admits (every protocol and port).
  std::vector<std::string> AWSIngressCIDRs;
  // The SSH known-hosts file of the server's own (cluster VMs); empty: home folder + "/.ssh/jorv_known_hosts".
  std::string SSHKnownHostsFile;
  // Bounds of the SSH waits: connection attempts (1 s apart) and "ls" attempts (2 s apart).
  int64_t SSHConnectAttempts = 600;
  int64_t SSHCommandAttempts = 300;
  // The most elastic IPs one request may allocate.
  int64_t MaxPublicIPsPerRequest = 16;
  std::string AWSMetaURL = "http://169.254.169.254";
  int64_t DefaultTimeout = 5;
  int64_t DefaultNodeRebootTimeout = 60;
  int64_t ClusterUpdateTimeoutMins = 40;
  bool KeepCompletedMoveHistory = true;
  int64_t QuenlorCallsTimeoutSecs = 300;
  // The largest answer body a controller call reads; a longer one fails the call.
  int64_t MaxQuenlorAnswerMB = 64;
  std::string QuenlorUsername = "quenlor";
  std::string QuenlorUserPassword;
  std::string QuenlorUserEmail = "quenlor@jorv.local";
  std::string DefaultAppLibraryRepoName = "appLibrary";
  std::string DefaultAppLibraryRepoURL = "http://marketplace.jorv.local/marketplace/templates.json";
  int64_t MaxParallelBackupsPerCluster = 1;
  int64_t TemplateStatusUpdateIntervalSeconds = 10;
  uint64_t MinimumEBSVolumes = 1;
  uint64_t MaximumEBSVolumes = 8;
  uint64_t MinimumGPSizeEBS = 2;
  uint64_t MaximumGPSizeEBS = 16384;
  uint64_t MinimumIOSizeEBS = 4;
  uint64_t MaximumIOSizeEBS = 16384;
  uint64_t IO1IOPSPerGB = 50;
  uint64_t IO2IOPSPerGB = 500;
  uint64_t MinimumIOPSNumberIO = 3000;
  uint64_t MinimumIOPSNumberGP = 3000;
  std::string ClusterMapAccessToken;
  std::string ClusterMapStyleID = "jorv/cluster-map";
  std::string ClusterMapUsername = "jorv";
  std::string ClusterMapAPIURL = "https://api.mapbox.com/tokens/v2/";
  std::vector<std::string> ClusterMapTokenScopes;
  uint64_t UpdateJorvHealthServicesSeconds = 1800;
  uint64_t UpdateJorvHealthResourcesSeconds = 60;
  std::string ClusterInitializeNetworkStartIP = "192.168.10.3";
  std::string ClusterInitializeNetworkEndIP = "192.168.10.253";
  std::string ClusterInitializeNetworkGateway = "192.168.10.1";
  std::string ClusterInitializeNetworkPrefix = "192.168.10.0/24";
};

// The one configuration of the process; filled by Load() at the very start of main.
extern Configuration Conf;

inline constexpr const char* kDefaultPath = "/etc/jorv-api.conf";

// The file to read: the value of the environment variable JORV_API_CONF when set and not
// empty, else kDefaultPath.
std::string ConfigPath();

// A configuration from a TOML document. Keys of the wrong kind keep their default, silently.
// When the text is not valid TOML, the error is the reader's message and the value holds every
// default (the value is a usable configuration in both cases).
base::Result<Configuration> Parse(std::string_view toml_text);
// The same from a file; a file that cannot be read fails with "open <path>: <reason>".
base::Result<Configuration> ParseFile(const std::string& path);

// Fills Conf from ConfigPath(). When the file is missing, unreadable or broken, one line
// "YYYY/MM/DD HH:MM:SS <error>" goes to standard error and every key has its default.
void Load();

// The 130 keys in the order of the record's fields.
std::vector<std::string> KeyNames();

}  // namespace confs
