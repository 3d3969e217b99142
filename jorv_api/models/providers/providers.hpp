// Providers: stored credentials of AWS accounts (EXECUTION), of the storage a cluster keeps its
// backups in (GENERAL_STORAGE, S3 or NFS) and of the buckets that receive the server's database
// backups (DB_STORAGE); their assignment to clusters; the regions and zones of the execution
// providers; the AWS quota pre-check of planned clusters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/providers/provider.hpp"

namespace models {

struct ProviderDetails {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Bucket;
  std::string NFSServerIP;
  std::string NFSServerPath;
  std::string NFSPath;
  template <class V>
  void Fields(V& v) {
    v("AccessKeyID", AccessKeyID, {.json = "access_key_id"});
    v("SecretAccessKey", SecretAccessKey, {.json = "secret_access_key"});
    v("Bucket", Bucket, {.json = "bucket"});
    v("NFSServerIP", NFSServerIP, {.json = "nfs_server_ip"});
    v("NFSServerPath", NFSServerPath, {.json = "nfs_server_path"});
    v("NFSPath", NFSPath, {.json = "nfs_path"});
  }
};

// The details as JSON, empty keys left out; and read back (empty details when unreadable).
nlohmann::ordered_json DetailsJSON(const ProviderDetails& d);
ProviderDetails ParseDetails(const std::string& text);

struct NewProvider {
  std::string Mode, Region, Name, Type;
  ProviderDetails Details;
  template <class V>
  void Fields(V& v) {
    v("Mode", Mode, {.json = "mode"});
    v("Region", Region, {.json = "region"});
    v("Name", Name, {.json = "name"});
    v("Type", Type, {.json = "type"});
    v("Details", Details, {.json = "details"});
  }
};

// The served record. An administrator sees the access key ID and the secret in its stored,
// encrypted form; any other role sees neither.
nlohmann::ordered_json serialiseProvider(app::Context& ctx, const db::Provider& row, bool admin);

class providerCtrl {
 public:
  explicit providerCtrl(app::Context& ctx) : ctx_(ctx) {}

  base::Result<std::vector<nlohmann::ordered_json>> GetProviders(const std::string& mode, const std::string& type,
                                                                 bool admin);
  base::Result<nlohmann::ordered_json> GetProvider(uint32_t id, bool admin);
  base::Result<nlohmann::ordered_json> GetProvidersModesAvailability();
  base::Result<nlohmann::ordered_json> CreateProvider(NewProvider req);
  base::Result<base::Empty> DeleteProvider(uint32_t id);
  base::Result<std::vector<std::string>> GetProviderInstanceTypes(uint32_t id, const std::string& region,
                                                                  const std::string& zone);

  // Attach and detach of a cluster's general storage provider at its controller; each takes
  // the cluster's lock itself and leaves one alert row.
  base::Result<base::Empty> AssignProviderToCluster(uint32_t providerID, uint32_t clusterID);
  base::Result<base::Empty> DeassignProviderFromCluster(uint32_t providerID, uint32_t clusterID);
  base::Error DeassignInconsistentProviderFromCluster(std::optional<uint32_t> providerID, uint32_t clusterID);
  base::Error canDeassignSPFromCluster(uint32_t clusterID);

 private:
  std::vector<errors::FieldError> validateNewProvider(const NewProvider& req);
  base::Error validateS3Access(const std::string& accessKeyID, const std::string& encryptedSecret,
                                const std::string& region, const std::string& bucket);
  app::Context& ctx_;
  // 502 or 504 when the credential check of the last validation got no proper answer from AWS.
  int awsUnanswered_ = 0;
};

inline providerCtrl NewProviderCtrl(app::Context& ctx) { return providerCtrl(ctx); }

// ---- regions and availability zones ----

struct AvailZones {
  std::string Region;
  std::vector<std::string> Zones;
  template <class V>
  void Fields(V& v) {
    v("Region", Region, {.json = "region"});
    v("Zones", Zones, {.json = "zones"});
  }
};

base::Error UpdateAvailabilityZones(app::Context& ctx);
base::Error UpdateAvailabilityZonesForProvider(app::Context& ctx, uint32_t providerID);
std::vector<AvailZones> GetAvailabilityZones(app::Context& ctx, uint64_t providerID);

}  // namespace models
