#include "models/instances/console.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "app/jobs.hpp"
#include "app/root.hpp"
#include "peer/controller_call.hpp"
#include "db/instances/instance.hpp"
#include "db/instances/instance_vnc.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/resource_groups/resource_groups.hpp"
#include "app/client.hpp"
#include "app/hostaddr.hpp"
#include "app/http_helpers.hpp"
#include "mycrypto/random.hpp"
#include "web/web.hpp"

namespace models {

namespace {

constexpr std::string_view kExposeFailed = "Failed to expose instance's VNC from cluster.";
constexpr std::string_view kCannotConnect = "Cannot connect to Cluster.";
constexpr std::string_view kNoAccess = "You are not allowed to access the Resource Group and its resources.";

void logNoAccess(app::Context& ctx, std::string_view role) {
  ctx.Log().Error("User with Role:", std::string(role), "does not have access on the RG");
}

// ---- ports held by starts that have not stored their record yet ----

std::mutex& claimsMu() {
  static std::mutex mu;
  return mu;
}
std::set<uint32_t>& claimedPorts() {
  static std::set<uint32_t> ports;
  return ports;
}

}  // namespace

class ConsoleCtrl::PortClaim {
 public:
  explicit PortClaim(uint32_t port) : port_(port) {}
  ~PortClaim() {
    std::lock_guard l(claimsMu());
    claimedPorts().erase(port_);
  }
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  uint32_t Port() const { return port_; }

 private:
  uint32_t port_;
};

base::Result<uint32_t> DrawVNCPort(const VNCPortRange& range, const std::set<uint32_t>& held,
                                   const std::function<uint64_t(uint64_t)>& pick) {
  // Every acceptable port is equally likely, as with drawing until one is accepted, but a
  // full range ends in an error instead of drawing for ever.
  std::vector<uint32_t> free;
  int64_t lo = std::max<int64_t>(range.min, 1), hi = std::min<int64_t>(range.max, 65536);
  for (int64_t p = lo; p < hi; ++p) {
    if (p == range.serverPort || p + range.exposeOffset == range.serverPort) continue;
    if (held.count(static_cast<uint32_t>(p))) continue;
    free.push_back(static_cast<uint32_t>(p));
  }
  if (free.empty()) {
    return {0, base::Error("No free VNC port between " + std::to_string(range.min) + " and " +
                           std::to_string(range.max))};
  }
  return {free[pick(free.size()) % free.size()], {}};
}

base::Result<std::shared_ptr<ConsoleCtrl::PortClaim>> ConsoleCtrl::getAvailableVNCPort() {
  auto [records, err] = db::GetAllInstanceVNCs(ctx_.DB());
  if (err) return {nullptr, err};
  std::set<uint32_t> held;
  for (const auto& rec : records) held.insert(rec.Port);
  const auto& conf = ctx_.Conf();
  VNCPortRange range{conf.MinVNCPort, conf.MaxVNCPort, conf.ServerPort,
                     static_cast<int64_t>(conf.ClusterExposePortOffset)};
  std::lock_guard l(claimsMu());
  held.insert(claimedPorts().begin(), claimedPorts().end());
  auto [port, derr] = DrawVNCPort(range, held, [](uint64_t n) {
    return static_cast<uint64_t>(mycrypto::GeneralRandInt63()) % n;
  });
  if (derr) return {nullptr, derr};
  claimedPorts().insert(port);
  return {std::make_shared<PortClaim>(port), {}};
}

namespace {

// The codes of the checks a start and a stop open with.
struct OpeningCodes {
  int64_t instanceNotFound, otherGroup, groupNotFound;
  const char* groupNotFoundMessage;
  int64_t noAccess, clusterNotFound, clusterNotConnected;
};
constexpr OpeningCodes kStartChecks{10109202, 10109210, 10109170, "Resource Group not found.", 10109171, 10109172, 10109173};
constexpr OpeningCodes kStopChecks{10109203, 10109211, 10109180, "Provided Instance ID is invalid.", 10109181, 10109182, 10109183};

struct Opened {
  db::Instance instance;
  db::Cluster cluster;
};

// The instance, in the given group when one is named; the caller's access to the instance's
// group; the group's cluster, which must be "enabled".
base::Result<Opened> openConsole(app::Context& ctx, uint32_t instanceID, std::optional<uint32_t> rgID,
                                 std::string_view role, const OpeningCodes& codes) {
  db::Handle& h = ctx.DB();
  auto [ins, ierr] = db::GetInstanceByID(h, instanceID);
  if (ierr) {
    ctx.Log().Error(ierr);
    return {{}, errors::NewError(codes.instanceNotFound, "Instance not found.").WithStatus(404)};
  }
  if (rgID && *rgID != ins.ResourceGroupID) {
    return {{}, errors::NewError(codes.otherGroup, "Instance not found in the given Resource Group.").WithStatus(404)};
  }
  auto [rg, rerr] = db::GetResourceGroup(h, ins.ResourceGroupID);
  if (rerr) {
    ctx.Log().Error(rerr);
    return {{}, errors::NewError(codes.groupNotFound, codes.groupNotFoundMessage).WithStatus(404)};
  }
  if (!NewResourceGroupCtrl(ctx).HasPermissionAtRG(role, rg.ID)) {
    logNoAccess(ctx, role);
    return {{}, errors::NewError(codes.noAccess, std::string(kNoAccess)).WithStatus(403)};
  }
  auto [cluster, cerr] = peer::LoadCluster(ctx, rg.ClusterID,
                                     {.notFoundCode = codes.clusterNotFound,
                                      .notConnectedCode = codes.clusterNotConnected,
                                      .notConnectedLog = "Instance's cluster is not enabled."});
  if (cerr) return {{}, cerr};
  return {{std::move(ins), std::move(cluster)}, {}};
}

}  // namespace

base::Result<base::Empty> ConsoleCtrl::StartInstanceVNC(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                        std::string_view role, bool forceConnect) {
  auto [opened, oerr] = openConsole(ctx_, instanceID, rgID, role, kStartChecks);
  if (oerr) return {{}, oerr};
  const db::Instance& ins = opened.instance;
  const db::Cluster& cluster = opened.cluster;
  db::Handle& h = ctx_.DB();
  auto [old, verr] = db::GetInstancesVNCByInstanceID(h, ins.ID);
  if (verr) {
    // Without the list, a start could leave a second record beside one it cannot see.
    ctx_.Log().Error(verr);
    return {{}, verr.WithStatus(500)};
  }
  if (!old.empty() && !forceConnect) {
    ctx_.Log().Error("Instance's VNC is in use.");
    return {{}, errors::NewError(10109174, "Instance's VNC is already in use.").WithStatus(409)};
  }
  auto [ip, iperr] = app::GetPublicIPAddress();
  if (iperr) {
    ctx_.Log().Error(iperr);
    return {{}, errors::NewError(10109175, "Cannot get IP to start Instance's VNC.").WithStatus(500)};
  }
  auto [claim, perr] = getAvailableVNCPort();
  if (perr) {
    ctx_.Log().Error(perr);
    return {{}, perr.WithStatus(500)};
  }
  const uint32_t port = claim->Port();

  const std::string path = "api/instances/" + std::to_string(ins.QuenlorID) + "/vnc/expose";
  const std::string failureLog = "Failed to expose VNC of instance " + std::to_string(ins.ID) + " at port " +
                                 std::to_string(port) + " on cluster using port:";
  exposeInstanceVNCReq body{ip, port, forceConnect};
  auto [res, serr] = peer::SendToController(ctx_, cluster,
                                      {.method = "POST", .path = path, .body = json::Dump(body),
                                       .failureLog = failureLog, .undecodable = kExposeFailed,
                                       .passFieldErrors = false});
  if (serr) {
    if (peer::ControllerRefused(serr)) {
      if (errors::AsJson(serr)) return {{}, serr};
      return {{}, errors::NewError(10109177, std::string(kExposeFailed)).WithStatus(500)};
    }
    ctx_.Log().Error(serr);
    return {{}, errors::NewError(10109176, std::string(kCannotConnect)).WithStatus(500)};
  }

  for (auto& rec : old) {
    if (auto e = rec.Delete(h)) ctx_.Log().Error(e);
  }
  db::InstanceVNC rec;
  rec.ResourceGroupID = ins.ResourceGroupID;
  rec.InstanceID = ins.ID;
  rec.Port = port;
  if (auto e = rec.Create(h)) {
    // Without its record nobody can reach the console or withdraw it later: withdraw it now
    // and say the start failed.
    ctx_.Log().Error(e);
    auto [_, werr] = peer::SendToController(ctx_, cluster, {.method = "DELETE", .path = path,
                                                      .failureLog = "Failed to withdraw VNC on cluster using port:"});
    if (werr) ctx_.Log().Error(werr);
    return {{}, e.WithStatus(500)};
  }
  return {{}, {}};
}

base::Result<base::Empty> ConsoleCtrl::StopInstanceVNC(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                       std::string_view role) {
  auto [opened, oerr] = openConsole(ctx_, instanceID, rgID, role, kStopChecks);
  if (oerr) return {{}, oerr};
  const db::Instance& ins = opened.instance;
  const db::Cluster& cluster = opened.cluster;
  db::Handle& h = ctx_.DB();
  auto [records, verr] = db::GetInstancesVNCByInstanceID(h, ins.ID);
  if (verr) {
    // A failed read is not "no console": the exposure may still be open.
    ctx_.Log().Error(verr);
    return {{}, verr.WithStatus(500)};
  }
  if (records.empty()) return {{}, {}};
  const std::string failureLog = "Failed to withdraw VNC of instance " + std::to_string(ins.ID) +
                                 " on cluster using port:";
  auto [res, serr] = peer::SendToController(
      ctx_, cluster,
      {.method = "DELETE", .path = "api/instances/" + std::to_string(ins.QuenlorID) + "/vnc/expose",
       .failureLog = failureLog, .undecodable = kExposeFailed});
  if (serr) {
    if (peer::ControllerRefused(serr)) {
      return {{}, errors::NewError(10109185, std::string(kExposeFailed)).WithStatus(500)};
    }
    ctx_.Log().Error(serr);
    return {{}, errors::NewError(10109184, std::string(kCannotConnect)).WithStatus(500)};
  }
  for (auto& rec : records) {
    if (auto e = rec.Delete(h)) ctx_.Log().Error(e);
  }
  return {{}, {}};
}

// ---- the session ----

namespace {

// One console session from the connection to its end. Everything after Start runs on the
// WebSocket's event loop, which also serves the TCP connection: no locks, no thread held.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<web::EventLoop> loop, std::shared_ptr<web::WebSocket> ws, uxlog::RequestLog log,
        std::string role, uint32_t instanceID, std::string address, std::vector<std::string> addresses,
        uint16_t port, int64_t maxRetries)
      : loop_(std::move(loop)), ws_(std::move(ws)), log_(std::move(log)), role_(std::move(role)),
        instanceID_(instanceID), address_(std::move(address)), addresses_(std::move(addresses)), port_(port),
        maxRetries_(maxRetries) {}

  void Start() {
    loop_->Post([self = shared_from_this()] { self->attempt(1); });
  }

 private:
  void attempt(int64_t i) {
    if (over_) return;
    if (i > maxRetries_) {
      log_.Error(lastError_.empty() ? std::string("No attempt to connect to VNC: ") + address_ : lastError_);
      ws_->AsyncCloseWithin(kCloseLimitMs, 1000);
      return;
    }
    log_.Info("Try #", std::to_string(i), "/", std::to_string(maxRetries_), " - Connecting to VNC: ", address_, "...");
    loop_->ConnectTCP(addresses_, port_, [self = shared_from_this(), i](std::shared_ptr<web::TcpClient> vnc,
                                                                       const std::string& why) {
      if (vnc) {
        self->vnc_ = std::move(vnc);
        self->relay();
        return;
      }
      self->lastError_ = "dial tcp " + self->address_ + ": " + why;
      self->loop_->After(1000, [self, i] {
        self->log_.Info(self->lastError_);
        self->attempt(i + 1);
      });
    });
  }

  void relay() {
    clientToVM();
    vmToClient();
  }

  // Messages of the client, text or binary, go to the VM's console in order; the next one is
  // read once the last one is written, so a slow console slows the client instead of piling
  // up its messages here. Pings are answered by the WebSocket layer; a close ends the stream.
  void clientToVM() {
    ws_->AsyncRead([self = shared_from_this()](bool ok, web::WebSocket::Message& m) {
      if (!ok) return self->ended("client");
      self->vnc_->AsyncWrite(std::move(m.data), [self](bool ok, const std::string& why) {
        if (!ok) return self->ended("write to VNC: " + why);
        self->clientToVM();
      });
    });
  }

  // What the console sends goes to the client, each read as one binary message.
  void vmToClient() {
    vnc_->AsyncRead(kReadSize, [self = shared_from_this()](bool ok, std::string_view data, const std::string& why) {
      if (!ok) return self->ended(why.empty() ? "VNC closed" : "read from VNC: " + why);
      self->ws_->AsyncWrite(std::string(data), true, [self](bool ok) {
        if (!ok) return self->ended("client");
        self->vmToClient();
      });
    });
  }

  // The first end of either copy ends the session: withdraw the exposure (a blocking
  // controller call, so on the job pool), then close the TCP connection and the WebSocket
  // back on the loop (once the server has stopped, the loop is gone and they are closed with
  // it). The other copy then ends on its closed socket and changes nothing.
  void ended(const std::string& why) {
    if (over_) return;
    over_ = true;
    log_.Info("Handshake VNC connection closed for ", address_, " (", why, ")");
    auto self = shared_from_this();
    bool started = app::Jobs().Start([self](std::stop_token) {
      app::Context ctx(self->log_, app::RootDB(), app::RootConf());
      auto res = NewConsoleCtrl(ctx).StopInstanceVNC(self->instanceID_, std::nullopt, self->role_);
      if (res.err) ctx.Log().Error(res.err);
      self->loop_->Post([self] { self->closeAll(); });
    });
    if (!started) {
      log_.Error("Could not withdraw the VNC exposure of instance ", std::to_string(instanceID_));
      closeAll();
    }
  }

  void closeAll() {
    if (vnc_) vnc_->Close();
    ws_->AsyncCloseWithin(kCloseLimitMs, 1000);
  }

  // A client that does not answer the close is dropped after this long.
  static constexpr uint32_t kCloseLimitMs = 5000;
  static constexpr size_t kReadSize = 32 * 1024;

  std::shared_ptr<web::EventLoop> loop_;
  std::shared_ptr<web::WebSocket> ws_;
  std::shared_ptr<web::TcpClient> vnc_;
  uxlog::RequestLog log_;
  std::string role_;
  uint32_t instanceID_;
  std::string address_;
  std::vector<std::string> addresses_;
  uint16_t port_;
  int64_t maxRetries_;
  std::string lastError_;
  bool over_ = false;
};

// What a session found: the instance, its console record and the caller's role.
struct SessionTarget {
  db::Instance instance;
  db::InstanceVNC record;
  std::string role;
};

void closeSocket(const std::shared_ptr<web::WebSocket>& ws) { ws->AsyncClose(1000); }

// Connects to the record's port and relays; the session ends there when it cannot start.
void connectAndRelay(app::Context& ctx, const std::shared_ptr<web::WebSocket>& ws, const web::Request& r,
                     const SessionTarget& t) {
  const std::string address = "localhost:" + std::to_string(t.record.Port);
  auto loop = web::LoopOf(r);
  if (!loop) {
    ctx.Log().Error("No event loop for the VNC relay of ", address);
    return closeSocket(ws);
  }
  std::string why;
  auto addresses = web::ResolveHost("localhost", &why);
  if (addresses.empty()) {
    ctx.Log().Error("dial tcp ", address, ": ", why);
    return closeSocket(ws);
  }
  std::make_shared<Relay>(std::move(loop), ws, ctx.Log(), t.role, t.instance.ID, address, std::move(addresses),
                          static_cast<uint16_t>(t.record.Port), ctx.Conf().VNCMaxRetries)
      ->Start();
}

// The client's role and its access to the group, the group's cluster, and the instance's one
// live console record. false: refused (logged).
bool checkSession(app::Context& ctx, uint32_t rgID, SessionTarget& t) {
  const auto& client = ctx.Client();
  if (client.err) {
    ctx.Log().Error(client.err);
    return false;
  }
  t.role = client.value.RoleID;
  if (!NewResourceGroupCtrl(ctx).HasPermissionAtRG(t.role, rgID)) {
    logNoAccess(ctx, t.role);
    return false;
  }
  return true;
}

bool checkCluster(app::Context& ctx, const db::ResourceGroup& rg) {
  auto [cluster, err] = db::GetCluster(ctx.DB(), rg.ClusterID);
  if (err) {
    ctx.Log().Error(err);
    return false;
  }
  if (cluster.State() != db::ClusterStatus::Enabled) {
    ctx.Log().Error("Cluster is not enabled.");
    return false;
  }
  return true;
}

// The instance's single live console record (on the group `rgID` when given).
bool findRecord(app::Context& ctx, SessionTarget& t, std::optional<uint32_t> rgID) {
  auto [records, err] = db::GetInstancesVNCByInstanceID(ctx.DB(), t.instance.ID);
  if (err) ctx.Log().Error(err);
  if (err || records.size() != 1 || (rgID && records[0].ResourceGroupID != *rgID)) {
    ctx.Log().Error("Could not find active VNC.");
    return false;
  }
  t.record = records[0];
  return true;
}

std::optional<uint32_t> pathNumber(app::Context& ctx, const web::Request& r, std::string_view name) {
  auto [v, err] = app::GetUintParam(r, name);
  if (err) {
    ctx.Log().Error(err);
    return std::nullopt;
  }
  return v;
}

}  // namespace

void WatchConsoleClient(const web::Request& r) {
  int fd = web::ConnectionHandle(r);
  if (fd < 0) return;
  // Probes after 30 s of silence, every 10 s, 3 unanswered end it; unacknowledged data for
  // 60 s ends it too (probes are not sent while data waits).
  int on = 1, idle = 30, interval = 10, count = 3;
  unsigned userTimeoutMs = 60000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

void HandleInstanceVNC(app::Context& ctx, const std::shared_ptr<web::WebSocket>& ws, const web::Request& r) {
  SessionTarget t;
  auto id = pathNumber(ctx, r, "instance_id");
  if (!id) return closeSocket(ws);
  auto [ins, ierr] = db::GetInstanceByID(ctx.DB(), *id);
  if (ierr) return closeSocket(ws);
  t.instance = std::move(ins);
  auto [rg, rerr] = db::GetResourceGroup(ctx.DB(), t.instance.ResourceGroupID);
  if (rerr) {
    ctx.Log().Error(rerr);
    return closeSocket(ws);
  }
  if (!checkSession(ctx, rg.ID, t) || !checkCluster(ctx, rg) || !findRecord(ctx, t, std::nullopt)) {
    return closeSocket(ws);
  }
  connectAndRelay(ctx, ws, r, t);
}

void HandleRGInstanceVNC(app::Context& ctx, const std::shared_ptr<web::WebSocket>& ws, const web::Request& r) {
  SessionTarget t;
  auto rgID = pathNumber(ctx, r, "rg_id");
  if (!rgID) return closeSocket(ws);
  auto id = pathNumber(ctx, r, "instance_id");
  if (!id) return closeSocket(ws);
  auto [rg, rerr] = db::GetResourceGroup(ctx.DB(), *rgID);
  if (rerr) {
    ctx.Log().Error(rerr);
    return closeSocket(ws);
  }
  if (!checkSession(ctx, rg.ID, t) || !checkCluster(ctx, rg)) return closeSocket(ws);
  // An instance of another group is no console of this one, whatever the caller may use.
  auto [ins, ierr] = db::GetInstanceByID(ctx.DB(), *id);
  if (ierr || ins.ResourceGroupID != rg.ID) {
    ctx.Log().Error("Could not find active VNC.");
    return closeSocket(ws);
  }
  t.instance = std::move(ins);
  if (!findRecord(ctx, t, rg.ID)) return closeSocket(ws);
  connectAndRelay(ctx, ws, r, t);
}

}  // namespace models
