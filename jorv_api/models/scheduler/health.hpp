// Health checks: the server's own services and resources, each stored as a named row, the
// health document every enabled cluster reports, and the combined answer of the health page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"

namespace models {

// ---- the server's checks ----

struct RootVDiskStatus {
  std::string Status;
  uint64_t UsagePercentage = 0;
  std::string Description;
  double TotalSizeGbs = 0;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("UsagePercentage", UsagePercentage, {.json = "usage_percentage"});
    v("Description", Description, {.json = "description"});
    v("TotalSizeGbs", TotalSizeGbs, {.json = "total_size_gbs"});
  }
};
using RamConsumption = RootVDiskStatus;

struct CPUConsumption {
  std::string Status;
  uint64_t UsagePercentage = 0;
  std::string Description;
  uint64_t TotalCores = 0;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("UsagePercentage", UsagePercentage, {.json = "usage_percentage"});
    v("Description", Description, {.json = "description"});
    v("TotalCores", TotalCores, {.json = "total_cores"});
  }
};

// A service check with one flag of its own after the description (MySQL "jorv_access",
// TESSIK "tessik_connected", etcd "etcd_connected").
template <const char* const& Key>
struct ServiceWithFlag {
  std::string Status;
  bool Installed = false;
  std::string Description;
  bool Flag = false;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("Installed", Installed, {.json = "installed"});
    v("Description", Description, {.json = "description"});
    v("Flag", Flag, {.json = Key});
  }
};
inline constexpr const char* kJorvAccess = "jorv_access";
inline constexpr const char* kTessikConnected = "tessik_connected";
inline constexpr const char* kEtcdConnected = "etcd_connected";
using MySQLStatus = ServiceWithFlag<kJorvAccess>;
using TESSIKStatus = ServiceWithFlag<kTessikConnected>;
using EtcdStatus = ServiceWithFlag<kEtcdConnected>;

struct ServiceStatus {  // DockerStatus, CertbotStatus, ApacheStatus
  std::string Status;
  bool Installed = false;
  std::string Description;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("Installed", Installed, {.json = "installed"});
    v("Description", Description, {.json = "description"});
  }
};
using DockerStatus = ServiceStatus;
using CertbotStatus = ServiceStatus;
using ApacheStatus = ServiceStatus;

struct OpenPorts {
  std::string Status;
  std::string Description;
  std::string Type;
  int64_t PortMin = 0;
  int64_t PortMax = 0;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("Description", Description, {.json = "description"});
    v("Type", Type, {.json = "type"});
    v("PortMin", PortMin, {.json = "port_min"});
    v("PortMax", PortMax, {.json = "port_max"});
  }
};

struct FirewallStatus {
  std::string Status;
  std::string Description;
  bool Installed = false;
  std::optional<std::vector<OpenPorts>> RequiredOpenedPorts;
  template <class V>
  void Fields(V& v) {
    v("Status", Status, {.json = "status"});
    v("Description", Description, {.json = "description"});
    v("Installed", Installed, {.json = "installed"});
    v("RequiredOpenedPorts", RequiredOpenedPorts, {.json = "required_opened_ports"});
  }
};

// The checks' records as measured; "error" at the thresholds of the health page.
RootVDiskStatus RootDiskRecord(uint64_t totalBytes, uint64_t availableBytes);
RamConsumption RamRecord(double usedPercent, uint64_t totalBytes);
CPUConsumption CPURecord(double usedPercent, uint64_t physicalCores);

// Runs the seven service checks (systemctl, curl, ufw, a database connection) and stores
// their rows; serialised with CheckResourcesStatus.
void CheckServicesStatus(app::Context& ctx);
// Runs the root disk, memory and CPU checks (the CPU is sampled over one second).
void CheckResourcesStatus(app::Context& ctx);

// ---- the clusters' documents ----

// Polls the cluster's controller for its health document and stores it as the cluster's row.
void UpdateHealthStatusCluster(app::Context& ctx, const db::Cluster& cluster);

// ---- the combined answer ----

// The answer's JSON (its records in their fixed shape), or 404 code 10134101
// "Health Status not found." when the server's rows cannot be read.
base::Result<std::string> GetHealthStatus(app::Context& ctx);

}  // namespace models
