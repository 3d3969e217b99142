/*
 * Serves and changes the stored cluster records, and takes new clusters through a multi-step add.
 * Reads load a row, look up elastic IPs for AWS clusters with a region, and end in one serializer
 * that joins nodes and location. Both adds hold the process-wide port mutex from their port check
 * or draw until the row is stored, then go on under the new cluster's own lock, undoing earlier
 * steps on failure. The IDs of adds still under way sit in a shared set, which the start-up
 * cleanup consults under the same port mutex before it removes rows without a key pair.
 */
#include "models/clusters/clusters.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>

#include "peer/aws/ec2_views.hpp"
#include "models/clusters/info.hpp"
#include "models/clusters/cluster_keys.hpp"
#include "models/providers/providers.hpp"
#include "peer/controller_call.hpp"
#include "db/clusters/alert.hpp"
#include "db/providers/provider.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "app/mode.hpp"
#include "models/accounts/permissions.hpp"
#include "app/hostaddr.hpp"
#include "mycrypto/random.hpp"
#include "db/accounts/role.hpp"

namespace models {

namespace {

// Atomic so that the reader can be registered while other threads are serving clusters.
std::atomic<ClusterNodesReader> nodesReader{nullptr};

base::Error notFound(int64_t code = 10100113) {
  return errors::NewError(code, "Cluster not found.").WithStatus(404);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The exact match on the host relies on createDBObject storing it in lower case. The region is
// required because the EC2 client is opened with it.
bool isAWSWithRegion(const db::Cluster& row) { return row.Host == kHostAWS && !row.Region.empty(); }

bool isIPAddress(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A key as a controller sends it may end with the line end of its file; the line is the key.
// Only that one line feed goes: a carriage return, or a second line end, is part of the text and
// refused with it.
void trimLineEnd(std::string& key) {
  if (!key.empty() && key.back() == '\n') key.pop_back();
}

// The adds of this process between storing their row and storing its key pair; the start-up
// fix-up leaves these alone (see RemoveUnfinishedClusterAdds).
std::mutex addingMu;
// Row IDs, guarded by addingMu. Code that needs both locks takes the port mutex first and addingMu
// second; keep that order, or an add and the fix-up could deadlock.
std::set<uint32_t> adding;

ClustersLocation servedLocation(const db::ClustersLocation& row, uint32_t clusterID) {
  ClustersLocation out;
  out.ID = row.ID;
  out.ClusterID = clusterID;
  out.Address = row.Address;
  out.City = row.City;
  out.Zipcode = row.Zipcode;
  out.Lat = row.Lat;
  out.Lng = row.Lng;
  return out;
}

// The request's values into the stored location, empty and null ones included.
void fillLocation(db::ClustersLocation& row, const ClustersLocation& loc, uint32_t clusterID) {
  // The row's own ID is left as it is, because ChangeLocation reads it afterwards to choose
  // between insert and update. The ID inside the request is not copied.
  row.ClusterID = clusterID;
  row.Address = loc.Address;
  row.City = loc.City;
  row.Zipcode = loc.Zipcode;
  row.Lat = loc.Lat;
  row.Lng = loc.Lng;
}

const char* kAddFailedTitle = "Failed to add cluster";
const char* kKeyFileFailure = "Failed to add cluster as could not add public key to Authorized keys.";

}  // namespace

// Storing null goes back to serving clusters with an empty node list.
void SetClusterNodesReader(ClusterNodesReader reader) { nodesReader.store(reader); }

void CreateClusterAlarmEntry(db::Handle& h, const std::string& description, const std::string& level,
                             const std::string& title, uint32_t clusterID) {
  db::Alert a;
  a.ObjectType = "Cluster";
  a.Description = description;
  a.Level = level;
  a.Title = title;
  a.ClusterID = clusterID;
  (void)a.Create(h);  // the record layer logs a failure
}

bool StartsWithLetter(std::string_view name) {
  if (name.empty()) return false;
  unsigned char c = static_cast<unsigned char>(name[0]);
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  // The two gaps leave out 0xD7 and 0xF7, the multiplication and division signs of Latin-1, which
  // sit among its letters.
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

base::Result<uint32_t> DrawClusterPort(const confs::Configuration& conf, const std::vector<uint32_t>& taken) {
  const int64_t lo = conf.MinClusterPort, hi = conf.MaxClusterPort;
  // The upper bound is exclusive, so 65536 is allowed and makes 65535 the highest port that can be
  // drawn. An empty or reversed range is refused here, before the loop.
  if (lo < 1 || hi > 65536 || hi <= lo) {
    return {0, errors::NewError(10100192, "The configured cluster port range holds no port.").WithStatus(500)};
  }
  std::set<int64_t> used(taken.begin(), taken.end());
  const int64_t server = conf.ServerPort;
  std::vector<uint32_t> free;
  for (int64_t p = lo; p < hi; ++p) {
    // A port is also skipped when one of its derived exposure ports would land on the server's
    // port: with a server port of 9000 and an offset of 1000, port 8000 is left out because 8000 +
    // 1000 = 9000.
    if (used.count(p) || p == server || p + static_cast<int64_t>(conf.ClusterExposePortOffset) == server ||
        p + static_cast<int64_t>(conf.ClusterSecureExposePortOffset) == server)
      continue;
    free.push_back(static_cast<uint32_t>(p));
  }
  // The modulo below needs at least one free port, since a remainder by zero is undefined. For the
  // range 20000 to 20003 with 20001 taken, the free ports are 20000 and 20002, and a random value
  // of 7 gives index 7 % 2 = 1, which is port 20002.
  if (free.empty()) {
    return {0, errors::NewError(10100192, "No free cluster port is left in the configured range.").WithStatus(500)};
  }
  // Uniform over the free ports: the same as drawing the whole range again until a free one
  // comes up, without the chance of drawing for ever.
  return {free[static_cast<size_t>(mycrypto::GeneralRandInt63()) % free.size()], {}};
}

// ---- serving ----

Cluster clusterCtrl::serializeCluster(const db::Cluster& row, std::optional<std::vector<std::string>> allocated,
                                      std::optional<std::vector<std::string>> available) {
  // VMNodeTypes and Zone are not filled from the row and stay unset. The two address lists come
  // from the caller: empty lists for a cluster without elastic IPs, nullopt when their lookup
  // failed.
  Cluster c;
  c.ID = row.ID;
  c.Name = row.Name;
  c.Status = row.Status;
  c.Version = row.Version;
  c.Host = row.Host;
  c.ExecutionProviderID = row.ExecutionProviderID;
  c.Region = row.Region;
  c.PublicKey = row.PublicKey;
  c.IP = row.IP;
  c.Port = row.Port;
  c.QuenlorIP = row.QuenlorIP;
  c.PrimaryMacAddress = row.PrimaryMacAddress;
  c.GeneralStorageProviderID = row.GeneralStorageProviderID;
  c.QuenlorGeneralStorageProviderID = row.QuenlorGeneralStorageProviderID;
  c.RequestID = row.RequestID;
  c.PendingApproval = row.PendingApproval;
  // The pointer is loaded once, so the null test and the call see the same reader even if another
  // one is registered in between.
  if (auto reader = nodesReader.load()) c.Nodes = reader(ctx_, row.ID);
  c.AllocatedIPs = std::move(allocated);
  c.AvailableIPs = std::move(available);
  // A missing location and a failed read look the same here: both leave Location unset, and the
  // cluster is still served.
  auto [loc, lerr] = db::GetClusterLocationByClusterID(ctx_.DB(), row.ID);
  if (!lerr) c.Location = servedLocation(loc, row.ID);
  return c;
}

// Failures are treated in two ways. Without a provider, without a client, or when one address
// cannot be classified, the whole split fails; when the server UUID or the tagged list cannot be
// read, the result is a success with two empty lists.
base::Result<PublicIPSplit> clusterCtrl::getAvailableAndAllocatedPublicIPs(const db::Cluster& row) {
  if (!row.ExecutionProviderID) return {{}, base::Error("the cluster has no execution provider")};
  auto [ec2, err] = peer::OpenEC2IPs(ctx_, row.Region, *row.ExecutionProviderID);
  if (err) return {{}, err};
  // The cluster's tagged addresses; when they cannot be read the cluster simply has none.
  std::vector<std::string> ips;
  auto [uuid, uerr] = ServerUUIDSource()(ctx_);
  if (!uerr) {
    auto [list, lerr] = ec2.GetPublicIPs(std::to_string(row.ID), uuid, "");
    if (!lerr) ips = std::move(list);
  }
  PublicIPSplit out;
  for (const auto& ip : ips) {
    // A true answer puts the address in the available list, a false one in the allocated list. One
    // failed check drops the addresses already sorted, so a caller never gets a partial split.
    auto [free, ferr] = ec2.IsPublicIP(ip);
    if (ferr) return {{}, ferr};
    (free ? out.available : out.allocated).push_back(ip);
  }
  return {std::move(out), {}};
}

// One permitted resource group is enough. A failed read counts as no permission, and so does a
// cluster that belongs to no group, which leaves such a cluster visible to admin roles only.
bool clusterCtrl::roleHasPermissionInAnyClustersRG(const std::string& role, uint32_t clusterID) {
  auto [groups, err] = db::GetResourceGroupsFromCluster(ctx_.DB(), clusterID);
  if (err) return false;
  for (const auto& g : groups) {
    if (HasPermissionAtRG(role, g.ID)) return true;
  }
  return false;
}

base::Result<std::vector<Cluster>> clusterCtrl::GetClusters(const std::string& role, std::optional<uint64_t> gspID,
                                                            bool onlyEnabled, bool accepted) {
  auto [rows, err] = onlyEnabled ? db::GetClustersByStatus(ctx_.DB(), db::ClusterStatus::Enabled)
                                 : db::GetClusters(ctx_.DB());
  std::vector<Cluster> out;
  if (err) ctx_.Log().Error(err);
  // ListFailed decides which errors end the call; with any other error the loop goes on over the
  // rows that were returned.
  if (base::Error failed = db::ListFailed(err)) return {{}, failed};
  for (const auto& row : rows) {
    if (!db::IsAdminRole(role) && !roleHasPermissionInAnyClustersRG(role, row.ID)) continue;
    // With a storage provider filter, clusters that have no provider are left out as well.
    if (gspID && (!row.GeneralStorageProviderID || *row.GeneralStorageProviderID != *gspID)) continue;
    // The two flags have opposite senses, so equal values mean a mismatch: with accepted true, a
    // row with PendingApproval true is skipped and one with false is kept.
    if (row.PendingApproval == accepted) continue;
    if (row.State() == db::ClusterStatus::Enabled && isAWSWithRegion(row)) {
      auto [split, serr] = getAvailableAndAllocatedPublicIPs(row);
      if (serr) {
        // One failed address lookup must not cost the caller the whole list, so this cluster is
        // served with null address lists and the loop goes on.
        out.push_back(serializeCluster(row, std::nullopt, std::nullopt));
      } else {
        out.push_back(serializeCluster(row, std::move(split.allocated), std::move(split.available)));
      }
      continue;
    }
    out.push_back(serializeCluster(row, std::vector<std::string>{}, std::vector<std::string>{}));
  }
  return {std::move(out), {}};
}

base::Result<Cluster> clusterCtrl::GetCluster(uint32_t id) {
  auto [row, err] = db::GetCluster(ctx_.DB(), id);
  if (err || row.Name.empty()) {
    if (err) ctx_.Log().Error(err);
    return {{}, db::MissingOrFailed(err, notFound())};
  }
  // Unlike the list, this looks up addresses whatever the cluster's status is, and a failed lookup
  // fails the whole request with a 404 instead of serving null lists.
  if (isAWSWithRegion(row)) {
    auto [split, serr] = getAvailableAndAllocatedPublicIPs(row);
    if (serr) {
      ctx_.Log().Info(serr);
      return {{}, serr.WithStatus(404)};
    }
    return {serializeCluster(row, std::move(split.allocated), std::move(split.available)), {}};
  }
  return {serializeCluster(row, std::vector<std::string>{}, std::vector<std::string>{}), {}};
}

base::Result<Cluster> clusterCtrl::EditClusterName(uint32_t id, const EditClusterOpts& opts) {
  if (opts.Name.empty()) {
    return {{}, errors::NewError(10100184, "Name field provided should not be empty.").WithStatus(422)};
  }
  if (!StartsWithLetter(opts.Name)) {
    return {{}, errors::NewError(10100184, "Cluster's name should start with a letter.").WithStatus(422)};
  }
  // The lock is taken only after the name checks, so a refused name never waits for a cluster. The
  // row is read under the lock, and only its Name column is written, which leaves other columns as
  // they are in the store.
  peer::ClusterLock lock(id);
  auto [row, err] = db::GetCluster(ctx_.DB(), id);
  if (err || row.Name.empty()) {
    if (err) ctx_.Log().Error(err);
    return {{}, notFound()};
  }
  row.Name = opts.Name;
  (void)db::updateFields(ctx_.DB(), row, "clusters", {"Name"});
  if (row.State() == db::ClusterStatus::Enabled && isAWSWithRegion(row)) {
    auto [split, serr] = getAvailableAndAllocatedPublicIPs(row);
    // The name has already been sent to the store by now, so a failed address lookup still answers
    // with the cluster, its address lists null.
    if (serr) return {serializeCluster(row, std::nullopt, std::nullopt), {}};
    return {serializeCluster(row, std::move(split.allocated), std::move(split.available)), {}};
  }
  return {serializeCluster(row, std::vector<std::string>{}, std::vector<std::string>{}), {}};
}

base::Result<ClustersLocation> clusterCtrl::ChangeLocation(const ClustersLocation& loc, uint32_t clusterID) {
  auto [cluster, err] = db::GetCluster(ctx_.DB(), clusterID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, notFound()};
  }
  auto [row, lerr] = db::GetClusterLocationByClusterID(ctx_.DB(), clusterID);
  if (db::ReadFailed(lerr)) {
    // Taking the location for missing would store a second one for the cluster.
    ctx_.Log().Error(lerr);
    return {{}, lerr.WithStatus(500)};
  }
  // The row is reset so that its ID is surely 0, which selects Create below. A location that was
  // found keeps its ID and is updated in place.
  if (lerr) row = db::ClustersLocation{};
  fillLocation(row, loc, clusterID);
  (void)(row.ID == 0 ? row.Create(ctx_.DB()) : row.Update(ctx_.DB()));
  return {servedLocation(row, clusterID), {}};
}

db::ClustersLocation clusterCtrl::CreateLocation(const ClustersLocation& loc, uint32_t clusterID) {
  db::ClustersLocation row;
  fillLocation(row, loc, clusterID);
  (void)row.Create(ctx_.DB());
  return row;
}

// ---- adding ----

base::Result<HostInfo> clusterCtrl::GetClustersHostInfo() { return hostInfo(false); }

// With strict set, a failed read of the clusters ends the call, as an announced add will store the
// drawn port. Without it the port is only a suggestion, and validateCluster checks the port again
// when the add is made.
base::Result<HostInfo> clusterCtrl::hostInfo(bool strict) {
  auto [rows, err] = db::GetClusters(ctx_.DB());
  if (err) {
    ctx_.Log().Error(err);
    // Without the list of used ports the draw could hand out a port a cluster has.
    if (strict) return {{}, errors::NewError(10100110, "Could not retrieve public IP.").WithStatus(500)};
  }
  std::vector<uint32_t> taken;
  // Ports of disabled and pending clusters count as taken too, because the list is not filtered by
  // status.
  for (const auto& r : rows) taken.push_back(r.Port);
  auto [port, perr] = DrawClusterPort(ctx_.Conf(), taken);
  if (perr) {
    ctx_.Log().Error(perr);
    return {{}, perr};
  }
  auto [ip, ierr] = app::GetPublicIPAddress();
  if (ierr) {
    ctx_.Log().Error(ierr);
    return {{}, errors::NewError(10100110, "Could not retrieve public IP.").WithStatus(500)};
  }
  HostInfo info;
  info.IP = ip;
  info.Port = port;
  auto [domain, derr] = app::GetPublicDomain();
  // The domain is optional: when it cannot be found the field stays empty and the call still
  // succeeds.
  if (!derr) info.Domain = domain;
  return {info, {}};
}

// The rules do not stop at the first failure. Each adds to one list, so the caller learns of all
// bad fields in a single answer; the order of the checks is therefore the order of the reported
// errors.
base::Error clusterCtrl::validateCluster(const Cluster& req, bool add) {
  const auto& conf = ctx_.Conf();
  std::vector<errors::FieldError> errs;
  auto fail = [&](int64_t code, std::string msg, std::string field, std::string detail = {}) {
    errs.push_back({code, std::move(msg), std::move(field), std::move(detail)});
  };
  if (req.Name.empty()) fail(10100191, "Name field provided should not be empty.", "name");
  if (!req.Name.empty() && !StartsWithLetter(req.Name)) fail(10100101, "Cluster's name should start with a letter.", "name");
  // Both are widened to signed 64 bits, so that adding an offset to a large port cannot wrap round
  // and slip past the comparison.
  const int64_t port = req.Port, server = conf.ServerPort;
  if (add && (port < conf.MinClusterPort || port >= conf.MaxClusterPort ||
              port + static_cast<int64_t>(conf.ClusterExposePortOffset) == server ||
              port + static_cast<int64_t>(conf.ClusterSecureExposePortOffset) == server)) {
    fail(10100102, "Cluster's port is out of bounds of valid ports.", "port");
  }
  if (add && req.PublicKey.empty()) fail(10100158, "Public Key field provided should not be empty.", "Public Key");
  // The empty key is excluded here because the line above has already reported it; a missing key
  // gives one error, not two.
  if (add && !req.PublicKey.empty() && !IsWellFormedPublicKeyLine(req.PublicKey)) {
    auto f = PublicKeyFieldError();
    fail(f.ErrorCode, f.Message, f.Field);
  }
  if (req.GeneralStorageProviderID) {
    auto [p, perr] = db::GetProvider(ctx_.DB(), *req.GeneralStorageProviderID);
    if (perr) {
      fail(10101111, "General Storage Provider not found.", "general_storage_provider");
    } else if (p.ModeOf() != db::ProviderMode::GeneralStorage) {
      fail(10101112, "Provider is not a general storage provider.", "general_storage_provider");
    }
  }
  if (!add) {
    if (req.VMNodeTypes && req.VMNodeTypes->size() > 1) {
      fail(10100163, "Failed to create cluster as only clusters with one node are allowed.", "nodes");
    }
    if (!req.ExecutionProviderID) {
      fail(10100138, "Execution Provider field provided should not be empty.", "execution_provider");
    } else {
      auto [p, perr] = db::GetProvider(ctx_.DB(), *req.ExecutionProviderID);
      if (perr) {
        fail(10101113, "Execution Provider not found.", "execution_provider");
      } else if (p.ModeOf() != db::ProviderMode::Execution) {
        fail(10101114, "Provider is not an execution provider.", "execution_provider");
      }
    }
    if (req.VMNodeTypes) {
      for (const auto& nt : *req.VMNodeTypes) {
        for (const auto& vol : nt.Volumes) {
          // Sizes are checked for these four volume types only, each family against its own
          // limits. Both limits are inclusive: a volume of exactly the minimum or maximum size
          // passes.
          bool gp = vol.EBSType == "gp2" || vol.EBSType == "gp3";
          bool io = vol.EBSType == "io1" || vol.EBSType == "io2";
          if (gp && vol.Size < conf.MinimumGPSizeEBS)
            fail(10101128, "The provided GP volume size is too small.", "gp_volume_size",
                 "Min Size: " + std::to_string(conf.MinimumGPSizeEBS));
          if (gp && vol.Size > conf.MaximumGPSizeEBS)
            fail(10101129, "The provided GP volume size is too big.", "gp_volume_size",
                 "Max Size: " + std::to_string(conf.MaximumGPSizeEBS));
          if (io && vol.Size < conf.MinimumIOSizeEBS)
            fail(10101130, "The provided IO volume size is too small.", "io_volume_size",
                 "Min Size: " + std::to_string(conf.MinimumIOSizeEBS));
          if (io && vol.Size > conf.MaximumIOSizeEBS)
            fail(10101131, "The provided IO volume size is too big.", "io_volume_size",
                 "Max Size: " + std::to_string(conf.MaximumIOSizeEBS));
        }
      }
    }
  }
  if (add && !isIPAddress(req.IP)) fail(10100103, "Cluster's ip should be a valid IP address.", "ip");
  // The comparison ignores case, so "AWS" is accepted here; createDBObject lowers the value again
  // when it stores it.
  std::string host = lower(req.Host);
  if (host != kHostAWS && host != kHostOrvella) fail(10100104, "Cluster's host should be aws or orvella.", "host");
  // Port 0 stands for no port chosen and is not looked up. In an administrator's add the range
  // rule above deals with it.
  if (req.Port != 0) {
    auto [row, rerr] = db::GetClusterByPort(ctx_.DB(), req.Port);
    if (!rerr) fail(10100108, "The port is already in use.", "port");
  }
  if (errs.empty()) return {};
  base::Error err =
      errors::NewError(std::move(errs), 10100105, base::Error("Failed to create cluster due to validation errors."))
          .WithStatus(422);
  ctx_.Log().Error(err);
  return err;
}

db::Cluster clusterCtrl::createDBObject(const Cluster& req) {
  db::Cluster row;
  row.Name = req.Name;
  // A new cluster starts disabled, whatever status the request carries.
  row.SetState(db::ClusterStatus::Disabled);
  row.IP = req.IP;
  row.Port = req.Port;
  row.Host = lower(req.Host);
  row.Region = req.Region;
  row.PublicKey = req.PublicKey;
  row.GeneralStorageProviderID = req.GeneralStorageProviderID;
  row.ExecutionProviderID = req.ExecutionProviderID;
  row.RequestID = ctx_.GetRequestID();
  row.PendingApproval = req.PendingApproval;
  // ID 0 is the failure signal that addRegistered tests for; the error itself is not passed on.
  if (row.Create(ctx_.DB())) row.ID = 0;  // the record layer has logged the failure
  return row;
}

base::Result<Cluster> clusterCtrl::AddCluster(Cluster req) {
  app::LockedMode locked;
  req.Host = std::string(kHostOrvella);
  trimLineEnd(req.PublicKey);
  // Taken before validation and handed on to addRegistered, so that the check for a port in use
  // and the insert form one step. Otherwise two adds could both find the same port free and both
  // store it.
  std::unique_lock<std::mutex> portLock(peer::ClusterPortMutex());
  if (base::Error err = validateCluster(req, true)) {
    CreateClusterAlarmEntry(ctx_.DB(), "Failed to validate cluster", "Failure", kAddFailedTitle, 0);
    return {{}, err};
  }
  return addRegistered(std::move(req), false, portLock);
}

base::Result<Cluster> clusterCtrl::AddClusterFromQuenlor(Cluster req) {
  app::LockedMode locked;
  req.Host = std::string(kHostOrvella);
  trimLineEnd(req.PublicKey);
  // The key becomes a line of the file that lets its holder into the server over SSH: it must
  // be exactly one key, with no options that would widen what it may do.
  if (base::Error err = PublicKeyLineError(req.PublicKey)) {
    ctx_.Log().Error(err);
    CreateClusterAlarmEntry(ctx_.DB(), "Failed to validate cluster", "Failure", kAddFailedTitle, 0);
    return {{}, err};
  }
  std::unique_lock<std::mutex> portLock(peer::ClusterPortMutex());
  // Announcements wait for an administrator; while many wait, further ones are refused, so
  // that the announcing account cannot take every tunnel port from administrator adds.
  auto [pending, perr] = db::GetPendingClusters(ctx_.DB());
  if (perr) ctx_.Log().Error(perr);
  if (base::Error failed = db::ListFailed(perr)) return {{}, failed};
  const int64_t cap = ctx_.Conf().MaxPendingClusters;
  // The count is made under the port lock, so two announcements cannot both take the last place.
  // With a cap of 5, the add that finds 5 pending is refused; a cap of 0 refuses every
  // announcement.
  if (static_cast<int64_t>(pending.size()) >= cap) {
    base::Error err =
        errors::NewError(10100195, "Too many clusters are waiting for approval: at most " + std::to_string(cap) + ".")
            .WithStatus(429);
    ctx_.Log().Error(err);
    CreateClusterAlarmEntry(ctx_.DB(), err.Text(), "Failure", kAddFailedTitle, 0);
    return {{}, err};
  }
  return addRegistered(std::move(req), true, portLock);
}

// The common steps of both adds, entered with the port lock held: the key line, the port
// draw (announced clusters), the row, then the key pair and the exposure under the new
// cluster's lock. A failure takes back what this add wrote before it.
base::Result<Cluster> clusterCtrl::addRegistered(Cluster req, bool drawPort, std::unique_lock<std::mutex>& portLock) {
  auto [added, kerr] = addPublicKeyToAuthorizedKeys(ctx_, req.PublicKey);
  // A 422 means the key itself was refused, and goes back to the caller unchanged. Other failures
  // are logged in full and answered with a fixed 500 message.
  if (kerr && kerr.Status() == 422) {
    CreateClusterAlarmEntry(ctx_.DB(), "Failed to validate cluster", "Failure", kAddFailedTitle, 0);
    return {{}, kerr};
  }
  if (kerr) {
    ctx_.Log().Error(kerr);
    CreateClusterAlarmEntry(ctx_.DB(), kKeyFileFailure, "Failure", kAddFailedTitle, 0);
    return {{}, errors::NewError(10100112, kKeyFileFailure).WithStatus(500)};
  }
  // Undoes the key step with what that step reported in `added`. The request is captured by
  // reference, so its PublicKey must not change while this can still be called; every failure
  // return below must call it.
  auto takeKeyBack = [&, added = added] { (void)takeBackPublicKey(ctx_, req.PublicKey, added); };
  if (drawPort) {
    auto info = hostInfo(true);
    if (info.err) {
      ctx_.Log().Error(info.err);
      takeKeyBack();
      return {{}, info.err};
    }
    req.Port = info.value.Port;
    // The name is derived from the port and replaces whatever the announcement sent: port 20005
    // gives "cluster_20005". It starts with a letter, as StartsWithLetter demands of other names.
    req.Name = "cluster_" + std::to_string(req.Port);
  }
  db::Cluster row = createDBObject(req);
  if (row.ID == 0) {
    takeKeyBack();
    CreateClusterAlarmEntry(ctx_.DB(), "Failed to add cluster as it could not be stored.", "Failure",
                            kAddFailedTitle, 0);
    return {{}, errors::NewError(10100193, "Failed to add cluster as it could not be stored.").WithStatus(500)};
  }
  {
    // This happens while the port lock is still held. The fix-up takes that lock before it reads
    // the rows, so it sees either no row or a row whose ID is already in the set.
    std::lock_guard<std::mutex> g(addingMu);
    adding.insert(row.ID);
  }
  // The destructor takes the ID out on every way out, including the failure returns. It is
  // declared before the cluster lock, so it runs after that lock is released, when the key pair
  // step has finished or been undone.
  struct AddEnds {
    uint32_t id;
    ~AddEnds() {
      std::lock_guard<std::mutex> g(addingMu);
      adding.erase(id);
    }
  } ends{row.ID};
  // Released before the cluster lock is taken, so that creating the key pair does not hold up the
  // other adds.
  portLock.unlock();  // the row holds the port now

  peer::ClusterLock lock(row.ID);
  // The key pair comes before the exposure, so that a cluster that cannot get one leaves no
  // exposure behind.
  if (base::Error err = CreateSSHKeyPair(ctx_, row)) {
    ctx_.Log().Error(err);
    CreateClusterAlarmEntry(ctx_.DB(), "Failed to create SSH key pair for cluster.", "Failure", kAddFailedTitle,
                            row.ID);
    (void)row.Delete(ctx_.DB());
    takeKeyBack();
    RemoveSSHKeyPairFiles(ctx_, row.ID);
    return {{}, errors::NewError(10100159, "Failed to create SSH key pair for the cluster.").WithStatus(500)};
  }
  if (row.Host == kHostOrvella) StartExposeClusterAccess(ctx_, row);
  if (!drawPort && req.Location) {
    const auto& l = *req.Location;
    // A location with nothing filled in is not stored. Lat and Lng are tested for being present,
    // not for their value, so a latitude of 0 counts as filled in.
    if (!l.City.empty() || !l.Address.empty() || !l.Zipcode.empty() || l.Lat || l.Lng) CreateLocation(l, row.ID);
  }
  return {serializeCluster(row, std::vector<std::string>{}, std::vector<std::string>{}), {}};
}

// Each ID is handled on its own: one that cannot be read adds a 404 entry and the loop goes on, so
// earlier and later clusters keep their change.
std::vector<ClustersApproveStatus> clusterCtrl::AcceptClusters(const ClustersApprove& req) {
  app::LockedMode locked;
  std::vector<ClustersApproveStatus> out;
  for (uint32_t id : req.ClusterIDs) {
    peer::ClusterLock lock(id);
    auto [row, err] = db::GetCluster(ctx_.DB(), id);
    if (err) {
      ctx_.Log().Error(err);
      out.push_back({id, 404, std::string("Cluster not found")});
      continue;
    }
    // Worked out before the next line overwrites PendingApproval, because only the change from
    // pending to approved may attach a provider. Approving an approved cluster again does not, and
    // Accepted false puts an approved cluster back to pending.
    const bool approving = row.PendingApproval && req.Accepted;
    row.PendingApproval = !req.Accepted;
    (void)db::updateFields(ctx_.DB(), row, "clusters", {"PendingApproval"});
    // A cluster that was enabled while pending kept its storage provider unattached (the probe
    // attaches only when a cluster comes into service): its approval attaches it.
    if (approving && row.State() == db::ClusterStatus::Enabled && row.GeneralStorageProviderID &&
        !row.QuenlorGeneralStorageProviderID) {
      // The cluster lock is given up for the assignment, so the row may be out of date once it is
      // retaken; do not write it back after this point. A failed assignment is logged and adds no
      // entry to the answer.
      lock.Release();
      if (base::Error aerr = NewProviderCtrl(ctx_).AssignProviderToCluster(*row.GeneralStorageProviderID, id).err)
        ctx_.Log().Error(aerr);
      lock.Retake();
    }
  }
  return out;
}

void RemoveUnfinishedClusterAdds(app::Context& ctx) {
  std::vector<uint32_t> unfinished;
  {
    // Under the port lock every add of this process that stored its row is in `adding`.
    std::lock_guard<std::mutex> adds(peer::ClusterPortMutex());
    auto [rows, err] = db::GetClustersWithoutKeyPair(ctx.DB());
    // Without a reliable list nothing is removed.
    if (err) {
      ctx.Log().Error(err);
      return;
    }
    std::lock_guard<std::mutex> g(addingMu);
    for (const auto& r : rows)
      if (!adding.count(r.ID)) unfinished.push_back(r.ID);
  }
  // The removals run after both locks are released, so adds can go on, and each takes only the
  // lock of its own cluster.
  for (uint32_t id : unfinished) {
    peer::ClusterLock lock(id);
    auto [row, err] = db::GetCluster(ctx.DB(), id);
    // The row is read again because it may have changed since the list was made: one that is gone
    // or has its key pair by now is left alone.
    if (err || !row.SSHKeyPairName.empty()) continue;
    ctx.Log().Info("Removing cluster ", id, " on port ", row.Port, ": its add did not finish.");
    // The row goes last. If the process stops before that, the row still has no key pair, and the
    // next start finds it and does the cleanup again.
    RemoveSSHKeyPairFiles(ctx, id);
    if (base::Error kerr = removeClusterKeyUnlessShared(ctx, row)) ctx.Log().Error(kerr);
    if (base::Error derr = row.Delete(ctx.DB())) ctx.Log().Error(derr);
  }
}

}  // namespace models
