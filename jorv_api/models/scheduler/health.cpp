/*
 * Checks the health of the machine it runs on, fetches the health documents of clusters, and
 * builds one JSON report from what was stored. Each local check yields a CheckResult, which
 * store() writes to the database row of that name; a cluster's document is kept in a row of its
 * own, found by cluster ID. GetHealthStatus runs no check: it reads those rows, decodes them and
 * derives the overall states, so a report is as fresh as the last run. The row names link the two
 * sides and must be the same in the checks and in GetHealthStatus. One mutex keeps the local check
 * runs apart.
 */
#include "models/scheduler/health.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "peer/controller_call.hpp"
#include "db/clusters/cluster_health_status.hpp"
#include "db/clusters/jorv_health_status.hpp"
#include "json/jsonfields.hpp"
#include "os/process.hpp"

namespace models {

namespace {

// The cluster health document as a controller reports it; keys outside these records are
// ignored and missing ones read as empty, so the served copy has this shape whatever was sent.
// Records of the same keys share one type.
struct ClusterSupportAccess {
  std::string Status;
  uint64_t SupportPort = 0;
  bool SupportPortEnabled = false;
  std::string Description;
  // Fields hands each member to the visitor with its name and JSON key. The json functions work on
  // records through this list, so a member left out of it is neither read nor served.
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("SupportPort", SupportPort, {.json = "support_port"});
    v("SupportPortEnabled", SupportPortEnabled, {.json = "support_port_enabled"});
    v("Description", Description, {.json = "description"});
  }
};

// Also stands for the upgrade service and the primary storage API through the aliases below, so a
// field added here appears in all three.
struct ClusterCloudInitStatus {
  std::string Status;
  bool Installed = false;
  bool Connected = false;
  std::string Description;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("Installed", Installed, {.json = "installed"});
    v("Connected", Connected, {.json = "connected"});
    v("Description", Description, {.json = "description"});
  }
};

struct ClusterMySQLStatus {
  std::string Status;
  bool Installed = false;
  bool QuenlorAccess = false;
  bool StorageAccess = false;
  std::string Description;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("Installed", Installed, {.json = "installed"});
    v("QuenlorAccess", QuenlorAccess, {.json = "quenlor_access"});
    v("StorageAccess", StorageAccess, {.json = "storage_access"});
    v("Description", Description, {.json = "description"});
  }
};

struct ClusterControllerInternetStatus {
  std::string Status;
  std::string Description;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("Description", Description, {.json = "description"});
  }
};

// The stats service shares this record through an alias.
struct ClusterCoraldAPIStatus {
  std::string Status;
  bool Connected = false;
  std::string Description;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("Connected", Connected, {.json = "connected"});
    v("Description", Description, {.json = "description"});
  }
};

using ClusterStatsdStatus = ClusterCoraldAPIStatus;

using ClusterTESSIKStatus = ClusterCloudInitStatus;

struct ClusterCPUConsumptionStatus {
  std::string Status;
  std::string Description;
  uint64_t Usage = 0;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("Description", Description, {.json = "description"});
    v("Usage", Usage, {.json = "usage"});
  }
};

struct ClusterRAMConsumptionStatus {
  std::string Status;
  std::string Description;
  uint64_t Usage = 0;
  uint64_t Size = 0;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("Description", Description, {.json = "description"});
    v("Usage", Usage, {.json = "usage"});
    v("Size", Size, {.json = "size"});
  }
};

using ClusterPrimaryStorageAPIStatus = ClusterCloudInitStatus;

// Used for both the controller's storage and the template storage.
struct ClusterControllerStorageStatus {
  std::string Status;
  uint64_t UsagePercentage = 0;
  std::string Description;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("UsagePercentage", UsagePercentage, {.json = "usage_percentage"});
    v("Description", Description, {.json = "description"});
  }
};

using ClusterTemplateStorageStatus = ClusterControllerStorageStatus;

// The JSON keys are the names the controller sends under "services"; a key changed here would make
// that service read as empty.
struct ClusterServices {
  ClusterSupportAccess SupportAccess;
  ClusterCloudInitStatus CloudInitServer;
  ClusterMySQLStatus Database;
  ClusterControllerInternetStatus PublicInternetAccess;
  ClusterCoraldAPIStatus HypervisorApi;
  ClusterStatsdStatus StatsService;
  ClusterTESSIKStatus UpgradeService;
  ClusterCPUConsumptionStatus ControllerCpuConsumption;
  ClusterRAMConsumptionStatus ControllerRamConsumption;
  ClusterPrimaryStorageAPIStatus StorageApi;
  ClusterControllerStorageStatus ControllerStorage;
  ClusterTemplateStorageStatus TemplateStorage;
  template <class V>
  void Fields(V& v) {
    v("SupportAccess", SupportAccess, {.json = "support_access"});
    v("CloudInitServer", CloudInitServer, {.json = "cloud_init_server"});
    v("Database", Database, {.json = "database"});
    v("PublicInternetAccess", PublicInternetAccess, {.json = "public_internet_access"});
    v("HypervisorApi", HypervisorApi, {.json = "hypervisor_api"});
    v("StatsService", StatsService, {.json = "stats_service"});
    v("UpgradeService", UpgradeService, {.json = "upgrade_service"});
    v("ControllerCpuConsumption", ControllerCpuConsumption, {.json = "controller_cpu_consumption"});
    v("ControllerRamConsumption", ControllerRamConsumption, {.json = "controller_ram_consumption"});
    v("StorageApi", StorageApi, {.json = "storage_api"});
    v("ControllerStorage", ControllerStorage, {.json = "controller_storage"});
    v("TemplateStorage", TemplateStorage, {.json = "template_storage"});
  }
};

// GetHealthStatus judges a cluster's services by this Status alone. A service inside Services that
// says "error" does not change the cluster's state unless the controller also set it here.
struct ServicesStatus {
  std::string Description;
  std::string Status;
  ClusterServices Services;
  template <class V>
  void Fields(V& v) {
    v("Description", Description, {.json = "description"});
    v("Status", Status, {.json = "status"});
    v("Services", Services, {.json = "services"});
  }
};

struct NodeInstallationMode {
  std::string Mode;
  uint64_t Cores = 0;
  uint64_t Ram = 0;
  template <class V>
  void Fields(V& v) {
    v("Mode", Mode, {.json = "mode"});
    v("Cores", Cores, {.json = "cores"});
    v("Ram", Ram, {.json = "ram"});
  }
};

struct ClusterSecondaryStorageAPIStatus {
  std::string Ip;
  std::string Status;
  template <class V>
  void Fields(V& v) {
    v("Ip", Ip, {.json = "ip"});
    v("Status", Status, {.json = "status"});
  }
};

struct ClusterDiskStatus {
  std::string Id;
  std::string Vendor;
  std::string SerialNumber;
  std::string Status;
  uint64_t Usage = 0;
  uint64_t Size = 0;
  std::string Description;
  std::string DeviceName;
  bool IsInitialized = false;
  bool DatastoreAttached = false;
  template <class V>
  void Fields(V& v) {
    v("Id", Id, {.json = "id"});
    v("Vendor", Vendor, {.json = "vendor"});
    v("SerialNumber", SerialNumber, {.json = "serial_number"});
    v("Status", Status, {.json = "status"});
    v("Usage", Usage, {.json = "usage"});
    v("Size", Size, {.json = "size"});
    v("Description", Description, {.json = "description"});
    v("DeviceName", DeviceName, {.json = "device_name"});
    v("IsInitialized", IsInitialized, {.json = "is_initialized"});
    v("DatastoreAttached", DatastoreAttached, {.json = "datastore_attached"});
  }
};

struct StorageStatus {
  std::string Description;
  std::string Status;
  ClusterSecondaryStorageAPIStatus StorageApi;
  // The optional can tell "no list" from an empty list; NetworkNics and Nodes do the same.
  std::optional<std::vector<ClusterDiskStatus>> Disks;
  template <class V>
  void Fields(V& v) {
    v("Description", Description, {.json = "description"});
    v("Status", Status, {.json = "status"});
    v("StorageApi", StorageApi, {.json = "storage_api"});
    v("Disks", Disks, {.json = "disks"});
  }
};

struct NetworkNIC {
  std::string Mac;
  std::string LinkStatus;
  uint64_t Mtu = 0;
  uint64_t LinkSpeed = 0;
  std::string HardwareModel;
  std::string FirmwareVersion;
  std::string Description;
  template <class V>
  void Fields(V& v) {
    v("Mac", Mac, {.json = "mac"});
    v("LinkStatus", LinkStatus, {.json = "link_status"});
    v("Mtu", Mtu, {.json = "mtu"});
    v("LinkSpeed", LinkSpeed, {.json = "link_speed"});
    v("HardwareModel", HardwareModel, {.json = "hardware_model"});
    v("FirmwareVersion", FirmwareVersion, {.json = "firmware_version"});
    v("Description", Description, {.json = "description"});
  }
};

struct NetworkStatus {
  std::string Status;
  std::optional<std::vector<NetworkNIC>> NetworkNics;
  std::string Description;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("NetworkNics", NetworkNics, {.json = "network_nics"});
    v("Description", Description, {.json = "description"});
  }
};

struct ClusterNodeStatus {
  std::string Description;
  std::string NodeId;
  std::string Status;
  std::string NodeType;
  NodeInstallationMode InstallationMode;
  StorageStatus Storage;
  NetworkStatus Network;
  template <class V>
  void Fields(V& v) {
    v("Description", Description, {.json = "description"});
    v("NodeId", NodeId, {.json = "node_id"});
    v("Status", Status, {.json = "status"});
    v("NodeType", NodeType, {.json = "node_type"});
    v("InstallationMode", InstallationMode, {.json = "installation_mode"});
    v("Storage", Storage, {.json = "storage"});
    v("Network", Network, {.json = "network"});
  }
};

// As with the services, only this top Status counts towards the cluster's state; those of the
// nodes, disks and network cards are passed on for display.
struct ClusterHardwareStatus {
  std::string Description;
  std::string Status;
  std::optional<std::vector<ClusterNodeStatus>> Nodes;
  template <class V>
  void Fields(V& v) {
    v("Description", Description, {.json = "description"});
    v("Status", Status, {.json = "status"});
    v("Nodes", Nodes, {.json = "nodes"});
  }
};

// The shape in which a stored cluster document is decoded. Its two blocks are then moved into a
// ClusterStatus, which serves them under the same keys.
struct ClusterPlatformStatus {
  ServicesStatus Services;
  ClusterHardwareStatus Hardware;
  template <class V>
  void Fields(V& v) {
    v("Services", Services, {.json = "services_status"});
    v("Hardware", Hardware, {.json = "hardware_status"});
  }
};

// The served entry of one cluster: ID and Name come from the cluster's own row, Status is worked
// out in GetHealthStatus, and the two blocks come from the stored document.
struct ClusterStatus {
  uint32_t ID = 0;
  std::string Status;
  std::string Name;
  std::string Description;
  ServicesStatus Services;
  ClusterHardwareStatus Hardware;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Status", Status, {.json = "status"});
    v("Name", Name, {.json = "name"});
    v("Description", Description, {.json = "description"});
    v("Services", Services, {.json = "services_status"});
    v("Hardware", Hardware, {.json = "hardware_status"});
  }
};

// Each member is filled from one stored row. The row name and the served key can differ: the row
// "cpu_usage" is served as "cpu_consumption".
struct Services {
  RootVDiskStatus RootVDiskUsage;
  RamConsumption RAMConsumption;
  CPUConsumption CPU;
  MySQLStatus Database;
  TESSIKStatus Tessik;
  DockerStatus Docker;
  CertbotStatus Certbot;
  ApacheStatus Apache;
  EtcdStatus Etcd;
  FirewallStatus Firewall;
  template <class V>
  void Fields(V& v) {
    v("RootVDiskUsage", RootVDiskUsage, {.json = "root_vdisk_usage"});
    v("RAMConsumption", RAMConsumption, {.json = "ram_consumption"});
    v("CPU", CPU, {.json = "cpu_consumption"});
    v("Database", Database, {.json = "database"});
    v("Tessik", Tessik, {.json = "tessik"});
    v("Docker", Docker, {.json = "docker"});
    v("Certbot", Certbot, {.json = "certbot"});
    v("Apache", Apache, {.json = "apache"});
    v("Etcd", Etcd, {.json = "etcd"});
    v("Firewall", Firewall, {.json = "firewall"});
  }
};

// Both overall states start as "ok", and GetHealthStatus changes them only for what it finds in
// the stored rows.
struct JorvAndClustersStatus {
  std::string DescriptionServices = "The services status of the JORV VM.";
  std::string ServicesStatus = "ok";
  Services Svc;
  std::string DescriptionClusters = "The status of the connected clusters to JORV VM.";
  std::string ClustersStatus = "ok";
  std::vector<ClusterStatus> Clusters;
  template <class V>
  void Fields(V& v) {
    v("DescriptionServices", DescriptionServices, {.json = "description_services"});
    v("ServicesStatus", ServicesStatus, {.json = "services_status"});
    v("Svc", Svc, {.json = "services"});
    v("DescriptionClusters", DescriptionClusters, {.json = "description_clusters"});
    v("ClustersStatus", ClustersStatus, {.json = "clusters_status"});
    v("Clusters", Clusters, {.json = "clusters"});
  }
};

// Held for every run of the service and of the resource checks, so no two overlap.
std::mutex updateJorvHealth;

// One check's outcome: the row name, the record's JSON and the failure to log, if any.
struct CheckResult {
  std::string name;
  std::string value;
  std::string err;
};

// Turns the record into JSON at once, so checks with different record types fit in one list. A
// record can say "error" with err left empty; then nothing is logged for it.
template <class R>
CheckResult result(std::string name, const R& rec, std::string err = {}) {
  return CheckResult{std::move(name), json::Dump(rec), std::move(err)};
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

struct ServiceProbe {
  bool ok = false;         // the command ran and exited with 0
  bool installed = true;   // false when the service manager does not know the unit
  std::string output;
};

// Applies to each command, not to a whole run. serviceChecks starts eight commands one after
// another, so if each used up its limit, a run would take 480 seconds with the mutex held.
constexpr int kCommandTimeoutSeconds = 60;

// A failed command does not by itself mean a missing unit: a stopped service also exits non-zero,
// and counts as installed unless the output says that it could not be found.
ServiceProbe probe(const std::vector<std::string>& argv) {
  auto res = os::RunCommand(argv, true, kCommandTimeoutSeconds);
  ServiceProbe p;
  p.ok = !res.err;
  p.output = res.output;
  p.installed = p.ok || !contains(res.output, "could not be found");
  return p;
}

// For services judged by the exit status alone; checkCertbot takes the record and then sets its
// own status.
ServiceStatus plainService(const ServiceProbe& p, const char* description) {
  ServiceStatus s;
  s.Status = p.ok ? "ok" : "error";
  s.Installed = p.installed;
  s.Description = description;
  return s;
}

// A running unit is not enough for "ok": a new connection must also open and answer a ping, and
// only then is Flag set. If systemctl already fails, no connection is tried.
CheckResult checkDatabase(app::Context& ctx) {
  auto p = probe({"systemctl", "status", "mysql"});
  MySQLStatus s;
  s.Installed = p.installed;
  s.Description = "The database service status of the JORV VM.";
  std::string err;
  if (!p.ok) {
    err = "the database service is not running";
  } else {
    // A connection of its own, as a client would open it; its data source (with the password)
    // is never logged.
    sql::DB second;
    sql::Options opts = db::ConnectionOptions(ctx.Conf());
    // One connection is all that the ping needs.
    opts.max_open = 1;
    if (base::Error e = second.Open(opts)) {
      err = "could not connect to the database: " + e.Text();
    } else if (base::Error pe = second.Ping()) {
      err = "the database does not answer: " + pe.Text();
    } else {
      s.Flag = true;
    }
    // Reached after a failed open and a failed ping as well as after success.
    second.Close();
  }
  s.Status = p.ok && s.Flag ? "ok" : "error";
  return result("database", s, err);
}

// The verbose output of curl holds the answer's status line ("< HTTP/1.1 200 OK", or
// "< HTTP/2 200" with no reason text).
bool answeredOK(const std::string& verbose) {
  std::istringstream in(verbose);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("< HTTP/")) continue;
    // Dropping the leading "< " leaves "HTTP/1.1 200 OK", from which the two reads take "HTTP/1.1"
    // and "200". Reading by words also drops the carriage return at the end of the line.
    std::istringstream words(line.substr(2));
    std::string proto, code;
    words >> proto >> code;
    // A status line with another code does not end the search, so an interim 100 followed by 200
    // still counts as answered.
    if (code == "200") return true;
  }
  return false;
}

// Asks two things, whether the unit runs and whether its local address answers with 200, and needs
// both for "ok". The -v option is essential, since answeredOK reads the status line that curl
// prints only in verbose output.
CheckResult checkTessik() {
  auto p = probe({"systemctl", "status", "tessik"});
  TESSIKStatus s;
  s.Installed = p.installed;
  s.Description = "TESSIK is the Orvella update service of the JORV VM.";
  auto curl = os::RunCommand({"curl", "-v", "-sX", "GET", "http://localhost/tessikc/messages"}, true,
                                kCommandTimeoutSeconds);
  s.Flag = curl.exit_status >= 0 && answeredOK(curl.output);
  s.Status = p.ok && s.Flag ? "ok" : "error";
  return result("tessik", s);
}

CheckResult checkCertbot() {
  auto p = probe({"systemctl", "status", "certbot"});
  // Certbot's unit runs now and then and is inactive in between: only a unit that is missing
  // or whose last run failed is an error.
  ServiceStatus s = plainService(p, "The Certbot service status of the JORV VM.");
  // Replaces the status set by plainService. For an idle unit systemctl exits non-zero and p.ok is
  // false, but the output says "Active: inactive", so the result is "ok".
  s.Status = p.installed && !contains(p.output, "Active: failed") ? "ok" : "error";
  return result("certbot", s);
}

CheckResult checkEtcd() {
  auto p = probe({"systemctl", "status", "etcd"});
  EtcdStatus s;
  s.Status = p.ok ? "ok" : "error";
  s.Installed = p.installed;
  s.Description = "The ETCD service status of the JORV VM.";
  // Flag follows the unit's state; no request is sent to etcd itself.
  s.Flag = p.ok;
  return result("etcd", s);
}

CheckResult checkFirewall() {
  auto res = os::RunCommand({"ufw", "status", "verbose"}, true, kCommandTimeoutSeconds);
  FirewallStatus s;
  s.Description = "The UFW status of the JORV VM.";
  // What the firewall says of itself: installed when the program ran, "ok" only when active.
  bool ran = res.exit_status >= 0 && res.exit_status != 127 && !contains(res.output, "command not found");
  // 127 is the shell's exit status for a command it cannot find.
  s.Installed = ran;
  // The longer text matters: "Status: inactive" does not contain "Status: active", though it does
  // contain "active".
  s.Status = !res.err && contains(res.output, "Status: active") ? "ok" : "error";
  return result("firewall", s);
}

// The names given to result() here and in the check functions are the row keys that
// GetHealthStatus looks for. A renamed check would be stored in a new row and no longer be served.
std::vector<CheckResult> serviceChecks(app::Context& ctx) {
  std::vector<CheckResult> out;
  out.push_back(checkDatabase(ctx));
  out.push_back(checkTessik());
  out.push_back(result("apache", plainService(probe({"systemctl", "status", "apache2"}),
                                              "The Apache service status of the JORV VM.")));
  out.push_back(checkCertbot());
  out.push_back(result("docker", plainService(probe({"systemctl", "is-active", "docker"}),
                                              "The Docker service status of the JORV VM.")));
  out.push_back(checkEtcd());
  out.push_back(checkFirewall());
  return out;
}

// ---- resource measurements ----

struct CPUTimes {
  // Ticks counted since boot, so one reading says little; the load comes from the difference
  // between two.
  uint64_t busy = 0, total = 0;
};
std::optional<CPUTimes> readCPUTimes() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  // The first line of /proc/stat sums up all processors and is labelled "cpu"; the lines for
  // single ones, such as "cpu0", follow it.
  if (!(in >> cpu) || cpu != "cpu") return std::nullopt;
  std::vector<uint64_t> v;
  uint64_t x = 0;
  // Stops after eight values because the guest times that follow are already part of the user and
  // nice times and would be counted twice.
  for (int i = 0; i < 8 && in >> x; ++i) v.push_back(x);
  if (v.size() < 4) return std::nullopt;
  CPUTimes t;
  for (uint64_t n : v) t.total += n;
  // For "100 0 50 800 50 0 0 0" the total is 1000 and idle is 800 + 50 = 850, which leaves 150
  // busy.
  uint64_t idle = v[3] + (v.size() > 4 ? v[4] : 0);  // idle and iowait
  t.busy = t.total - idle;
  return t;
}

// Counts distinct pairs of socket and core, so the threads of one core count once: a socket with 4
// cores and 2 threads each has 8 entries but gives 4. Where the kernel lists no core ids, the
// number of online processors is used. Zero means that neither source gave a number, and
// resourceChecks treats it as a failure.
uint64_t physicalCores() {
  std::ifstream in("/proc/cpuinfo");
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, physical;
  while (std::getline(in, line)) {
    auto value = [&] {
      auto at = line.find(':');
      std::string v = at == std::string::npos ? "" : line.substr(at + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      return v;
    };
    if (line.starts_with("physical id")) physical = value();
    // Relies on "physical id" standing before "core id" in each processor's block; the socket is
    // kept from the earlier line.
    if (line.starts_with("core id")) cores.insert({physical, value()});
  }
  if (!cores.empty()) return cores.size();
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// Takes at least a second because of the CPU sample. A measurement that fails still yields a
// record, with "error" and zeros, so the stored row does not go on showing an old good value.
std::vector<CheckResult> resourceChecks() {
  std::vector<CheckResult> out;
  struct statvfs fs {};
  if (statvfs("/", &fs) != 0) {
    RootVDiskStatus s{"error", 0, "The JORV VM root disk usage.", 0};
    out.push_back(result("root_vdisk_usage", s, "could not read the root file system's statistics"));
  } else {
    // Block counts are in units of f_frsize, and are widened first so that the product cannot
    // overflow 32 bits. f_bavail leaves out the blocks reserved for root, so those count as used.
    out.push_back(result("root_vdisk_usage", RootDiskRecord(uint64_t(fs.f_blocks) * fs.f_frsize,
                                                            uint64_t(fs.f_bavail) * fs.f_frsize)));
  }
  uint64_t total = 0, available = 0;
  {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb) {
      // Takes the rest of the line, " kB" or nothing, so that the next read starts at a key.
      std::getline(in, unit);
      if (key == "MemTotal:") total = kb * 1024;
      if (key == "MemAvailable:") available = kb * 1024;
    }
  }
  if (total == 0) {
    RamConsumption s{"error", 0, "The JORV VM RAM usage.", 0};
    out.push_back(result("ram_consumption", s, "could not read the memory statistics"));
  } else {
    // MemAvailable includes cache the kernel can give back, so that memory does not count as used.
    // With 8 GiB in total and 2 GiB available the result is 75.
    out.push_back(result("ram_consumption", RamRecord(100.0 * double(total - available) / double(total), total)));
  }
  auto before = readCPUTimes();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto after = readCPUTimes();
  uint64_t cores = physicalCores();
  // A total that has not grown would mean dividing by zero below, so it is handled as a failed
  // sample.
  if (!before || !after || after->total <= before->total || cores == 0) {
    CPUConsumption s{"error", 0, "The JORV VM CPU usage.", 0};
    out.push_back(result("cpu_usage", s, "could not sample the CPU use"));
  } else {
    // Busy going from 150 to 190 while the total goes from 1000 to 1100 gives 100 * 40 / 100 = 40
    // percent.
    double pct = 100.0 * double(after->busy - before->busy) / double(after->total - before->total);
    out.push_back(result("cpu_usage", CPURecord(pct, cores)));
  }
  return out;
}

// Keeps one row per check name, updating it if it exists and creating it otherwise. Checks are
// handled one by one, so trouble with one row does not keep the others from being stored.
void store(app::Context& ctx, std::vector<CheckResult> checks) {
  for (auto& c : checks) {
    if (!c.err.empty()) ctx.Log().Error(c.name, ": ", c.err);
    auto [row, err] = db::GetJorvServicesHealthStatusByName(ctx.DB(), c.name);
    if (err) {
      // Tells a failed read from a row that is not there. Creating a row after a failed read could
      // give the same name a second one.
      if (db::ReadFailed(err)) {
        ctx.Log().Error(err);
        continue;
      }
      ctx.Log().Info("Create health status entry");
      db::JorvHealthStatus fresh;
      fresh.Name = c.name;
      fresh.Value = std::move(c.value);
      (void)fresh.Create(ctx.DB());
    } else {
      ctx.Log().Info("Update health status entry");
      row.Value = std::move(c.value);
      (void)row.Update(ctx.DB());
    }
  }
}

// Decodes into a fresh record first, so a value that cannot be decoded leaves out exactly as it
// was and not half filled.
template <class R>
void decodeInto(app::Context& ctx, const std::string& value, R& out) {
  std::string why;
  R rec{};
  if (!json::Decode(value, rec, &why)) {
    ctx.Log().Error(why);
    return;
  }
  out = std::move(rec);
}

// What a cluster that answers its poll with a body that is no JSON has stored: its services
// and hardware read as failed.
std::string notJSONDocument() {
  // Built from the same type that GetHealthStatus decodes, so the failure goes through the normal
  // path and shows the cluster as "error", unless it is disabled.
  ClusterPlatformStatus doc;
  doc.Services.Status = "error";
  doc.Services.Description = "The cluster's health answer is not JSON.";
  doc.Hardware.Status = "error";
  doc.Hardware.Description = "The cluster's health answer is not JSON.";
  return json::Dump(doc);
}

}  // namespace

// Compares the exact percentage, not the whole number it reports: with 9.5 of 100 GiB available
// the use is 90.5, shown as 90 but already "error". A total of zero gives 0 percent instead of a
// division by zero.
RootVDiskStatus RootDiskRecord(uint64_t totalBytes, uint64_t availableBytes) {
  RootVDiskStatus s;
  s.Description = "The JORV VM root disk usage.";
  double pct = totalBytes ? 100.0 - 100.0 * double(availableBytes) / double(totalBytes) : 0;
  // The lower bound is needed because converting a negative double to an unsigned integer is
  // undefined.
  s.UsagePercentage = static_cast<uint64_t>(std::max(0.0, pct));
  s.Status = pct > 90 ? "error" : "ok";
  // Divides by 2^30, so the size is in binary gigabytes.
  s.TotalSizeGbs = double(totalBytes) / double(1ull << 30);
  return s;
}

RamConsumption RamRecord(double usedPercent, uint64_t totalBytes) {
  RamConsumption s;
  s.Description = "The JORV VM RAM usage.";
  s.UsagePercentage = static_cast<uint64_t>(std::max(0.0, usedPercent));
  // Unlike the disk, this compares the truncated number: 90.9 becomes 90 and is "ok", and "error"
  // starts at 91. CPURecord follows the same rule.
  s.Status = s.UsagePercentage >= 91 ? "error" : "ok";
  s.TotalSizeGbs = double(totalBytes) / double(1ull << 30);
  return s;
}

CPUConsumption CPURecord(double usedPercent, uint64_t physicalCores) {
  CPUConsumption s;
  s.Description = "The JORV VM CPU usage.";
  s.UsagePercentage = static_cast<uint64_t>(std::max(0.0, usedPercent));
  s.Status = s.UsagePercentage >= 91 ? "error" : "ok";
  s.TotalCores = physicalCores;
  return s;
}

void CheckServicesStatus(app::Context& ctx) {
  // Held while the commands run as well as during the writes, so a second caller waits for the
  // whole run and cannot mix its rows with this one's.
  std::lock_guard<std::mutex> g(updateJorvHealth);
  store(ctx, serviceChecks(ctx));
}

void CheckResourcesStatus(app::Context& ctx) {
  std::lock_guard<std::mutex> g(updateJorvHealth);
  store(ctx, resourceChecks());
}

// Fetches one cluster's document and stores it as sent, provided it parses as JSON; its fields are
// interpreted only when the report is built. It does not take the mutex of the local checks.
void UpdateHealthStatusCluster(app::Context& ctx, const db::Cluster& cluster) {
  ctx.Log().Info("Checking Health Status Cluster: ", cluster.ID);
  auto [res, err] = peer::SendToController(ctx, cluster,
                                     {.path = "api/health_status",
                                      .failureLog = "Failed to retrieve cluster from port:",
                                      .failuresAtInfo = true});
  // An unreachable cluster keeps the document stored by its last answered poll.
  if (err) return;
  std::string doc = res.Body;
  // The false turns exceptions off, so bad input comes back as a discarded value.
  if (nlohmann::json::parse(doc, nullptr, false).is_discarded()) {
    ctx.Log().Error("The health status answer of cluster ", cluster.ID, " is not JSON: stored as an error");
    doc = notJSONDocument();
  }
  auto [row, rerr] = db::GetClusterHealthStatusByClusterID(ctx.DB(), cluster.ID);
  // Only a lookup that found nothing may go on to create a row; a failed read ends here and keeps
  // what is stored.
  if (rerr && db::ReadFailed(rerr)) {
    ctx.Log().Error(rerr);
    return;
  }
  if (rerr) {
    db::ClusterHealthStatus fresh;
    fresh.ClusterID = cluster.ID;
    fresh.ClusterHealth = std::move(doc);
    (void)fresh.Create(ctx.DB());
    return;
  }
  row.ClusterHealth = std::move(doc);
  (void)row.Update(ctx.DB());
}

// Answers with an error only when the local rows cannot be read. Having no rows yet is not a
// failure, and trouble with the cluster part is logged while the rest is still served.
base::Result<std::string> GetHealthStatus(app::Context& ctx) {
  auto [rows, err] = db::GetJorvServicesHealthStatus(ctx.DB());
  if (err && db::ReadFailed(err)) {
    ctx.Log().Error(err);
    return {{}, errors::NewError(10134101, "Health Status not found.").WithStatus(404)};
  }
  JorvAndClustersStatus out;
  auto& svc = out.Svc;
  for (const auto& r : rows) {
    std::string status;
    // Decodes the row into its field and notes that field's status for the test below the chain.
    // After a failed decode the field keeps its initial value, and the status is taken from that.
    auto take = [&](auto& field) {
      decodeInto(ctx, r.Value, field);
      status = field.Status;
    };
    if (r.Name == "root_vdisk_usage") take(svc.RootVDiskUsage);
    else if (r.Name == "ram_consumption") take(svc.RAMConsumption);
    else if (r.Name == "cpu_usage") take(svc.CPU);
    else if (r.Name == "database") take(svc.Database);
    else if (r.Name == "tessik") take(svc.Tessik);
    else if (r.Name == "docker") take(svc.Docker);
    else if (r.Name == "certbot") take(svc.Certbot);
    else if (r.Name == "apache") take(svc.Apache);
    else if (r.Name == "etcd") take(svc.Etcd);
    else if (r.Name == "firewall") take(svc.Firewall);
    // A row with an unknown name leaves status empty and so has no effect.
    if (status == "error") out.ServicesStatus = "error";
  }
  auto [docs, derr] = db::GetAllClusterHealthStatus(ctx.DB());
  if (derr && db::ReadFailed(derr)) ctx.Log().Error(derr);
  bool anyError = false, anyWarning = false;
  for (const auto& d : docs) {
    ctx.Log().Info("cluster status id : ", d.ClusterID);
    auto [cl, cerr] = db::GetCluster(ctx.DB(), d.ClusterID);
    // A health row can outlive its cluster; such a row is left out of the report.
    if (cerr) {
      ctx.Log().Error("Cluster does not exist on DB.");
      continue;
    }
    ClusterStatus entry;
    entry.ID = cl.ID;
    entry.Name = cl.Name;
    entry.Status = "ok";
    entry.Description = "The Cluster connected status.";
    ClusterPlatformStatus doc;
    std::string why;
    // A document that does not decode leaves its cluster out of the list and out of the overall
    // state.
    if (!json::Decode(d.ClusterHealth, doc, &why)) {
      ctx.Log().Error(why);
      continue;
    }
    // These refer into doc, so they must be used before its blocks are moved out further down.
    const std::string& s1 = doc.Services.Status;
    const std::string& s2 = doc.Hardware.Status;
    bool disabled = cl.State() == db::ClusterStatus::Disabled;
    if (!disabled && (s1 == "warning" || s2 == "warning")) {
      entry.Status = "warning";
      anyWarning = true;
    }
    // Comes after the warning test so that the worse state wins: services at "warning" with
    // hardware at "error" make the entry "error".
    if (!disabled && (s1 == "error" || s2 == "error")) {
      entry.Status = "error";
      anyError = true;
    }
    // A disabled cluster is still listed with its last document, but whatever that says does not
    // affect the overall state.
    if (disabled) entry.Status = "disabled";
    entry.Services = std::move(doc.Services);
    entry.Hardware = std::move(doc.Hardware);
    out.Clusters.push_back(std::move(entry));
  }
  // One cluster in error outweighs any number of warnings; with no clusters the state is "ok".
  out.ClustersStatus = anyError ? "error" : anyWarning ? "warning" : "ok";
  return {json::Dump(out), {}};
}

}  // namespace models
