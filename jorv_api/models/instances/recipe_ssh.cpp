/*
 * Gives each VM of a recipe run a local port, asks the cluster controller to connect the VMs to
 * those ports, and polls until all are listed as connected; a second entry point removes one VM's
 * connection. Drawn ports are held in a process-wide set under one mutex, because a port reaches
 * its instance row only when a poll reports the connection. Two scope guards end a create: one
 * gives up the held ports on every exit, the other clears the stored rows unless the create
 * succeeded. After a success the row alone keeps the port from being drawn again.
 */
#include "models/instances/recipe_ssh.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "peer/controller_call.hpp"
#include "db/clusters/cluster.hpp"
#include "db/instances/instance.hpp"
#include "errors/errors.hpp"

namespace models {

namespace {

constexpr int64_t kNoFreePort = 10109414;

// Ports drawn by creates that are still running: two creates at the same time must not draw
// the same port before either stores it.
std::mutex portsMu;
// Callers must hold portsMu for as long as they use the returned reference, since it leads to the
// one set that all threads share.
std::set<uint32_t>& heldPorts() {
  static std::set<uint32_t> held;
  return held;
}

// A std::mt19937 changes its state with each number and has no lock of its own; its one use, in
// reserveSSHTunnelPort, is under portsMu.
std::mt19937& rng() {
  static std::mt19937 gen{std::random_device{}()};
  return gen;
}

// Releases the ports a create drew when it ends, on every way out.
struct DrawnPorts {
  std::set<uint32_t> ports;
  // ReleaseSSHTunnelPort takes portsMu itself, and a thread can't lock a std::mutex twice, so this
  // must not run while the lock is held.
  ~DrawnPorts() {
    for (uint32_t p : ports) ReleaseSSHTunnelPort(p);
  }
};

// Clears the ReversedPort of the rows a create stored, unless the create succeeded.
struct StoredPorts {
  app::Context& ctx;
  std::vector<db::Instance> rows;
  bool keep = false;
  ~StoredPorts() {
    if (keep) return;
    for (auto& r : rows) {
      r.ReversedPort.reset();
      if (auto err = db::updateFields(ctx.DB(), r, "instance", {"ReversedPort"})) ctx.Log().Error(err);
    }
  }
};

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

}  // namespace

void ReleaseSSHTunnelPort(uint32_t port) {
  std::lock_guard<std::mutex> g(portsMu);
  heldPorts().erase(port);
}

base::Result<uint32_t> reserveSSHTunnelPort(app::Context& ctx, const std::set<uint32_t>& picked) {
  const auto& conf = ctx.Conf();
  // The lock spans everything from reading the taken ports to holding the new one; if it were
  // released in between, two creates could both see the same port as free.
  std::lock_guard<std::mutex> g(portsMu);
  std::set<uint32_t> taken(picked.begin(), picked.end());
  taken.insert(heldPorts().begin(), heldPorts().end());
  auto [rows, err] = db::GetAllInstancesWithSSHPort(ctx.DB());
  if (err && db::ReadFailed(err)) {
    ctx.Log().Error(err);
    return {{}, err};
  }
  for (const auto& r : rows)
    if (r.ReversedPort) taken.insert(*r.ReversedPort);
  const int64_t server = conf.ServerPort;
  std::vector<uint32_t> free;
  // Counting in 64 bits lets the bounds be checked before the cast to uint32_t. Port 0 is left
  // out, the maximum is exclusive and 65535 is the last port number, so a range of 15000 to 15004
  // offers 15000 through 15003.
  for (int64_t p = std::max<int64_t>(conf.MinRecipeSSHTunnelPort, 1); p < conf.MaxRecipeSSHTunnelPort && p <= 65535;
       ++p) {
    if (taken.count(static_cast<uint32_t>(p))) continue;
    // With an offset of 100 and the server on 15101, port 15001 is skipped, since 15001 + 100 is
    // the server's own port.
    if (p + static_cast<int64_t>(conf.ClusterExposePortOffset) == server ||
        p + static_cast<int64_t>(conf.ClusterSecureExposePortOffset) == server)
      continue;
    free.push_back(static_cast<uint32_t>(p));
  }
  // An empty list must leave here: size() - 1 below would wrap around to the largest size_t.
  if (free.empty()) {
    ctx.Log().Error("No free port left for the SSH connection of a recipe VM.");
    return {{}, errors::NewError(kNoFreePort, "No free port left for the recipe Instance's SSH connection.")};
  }
  // A uniform draw among the acceptable ports is the same as drawing over the whole range
  // until a draw is acceptable, and it ends when the range is nearly full.
  std::uniform_int_distribution<size_t> pick(0, free.size() - 1);
  uint32_t port = free[pick(rng())];
  heldPorts().insert(port);
  return {port, {}};
}

base::Result<std::vector<InstanceJORVConnectionInfo>> createTunnelFromVMsToJorv(app::Context& ctx,
                                                                                const RecipeTunnelRun& run) {
  auto& h = ctx.DB();
  auto [cl, err] = db::GetCluster(h, run.ClusterID);
  if (err) {
    ctx.Log().Error("Can not find cluster. Err: ", err);
    return {{}, errors::NewError(10109397, "Cluster  not found.")};
  }
  if (cl.State() != db::ClusterStatus::Enabled) {
    ctx.Log().Error("Cluster is not enabled.");
    return {{}, errors::NewError(10109398, "Cluster is not connected.")};
  }
  std::string publicKey;
  {
    std::ifstream in(ctx.Conf().HomeFolder + "/.ssh/" + cl.SSHKeyPairName + ".pub", std::ios::binary);
    // Without a key pair name the path would end in "/.ssh/.pub", so an empty name is refused even
    // if such a file can be opened.
    if (!in || cl.SSHKeyPairName.empty()) {
      ctx.Log().Info("Error: ", "cannot read the public key of key pair \"", cl.SSHKeyPairName, "\"");
      return {{}, errors::NewError(10109396, "SSH key pair file not found.")};
    }
    std::ostringstream s;
    s << in.rdbuf();
    publicKey = s.str();
  }

  struct Requested {
    db::Instance inst;
    std::string user;
    uint32_t port = 0;
  };
  std::vector<Requested> requested;
  // Declared outside the loop so that the ports of earlier VMs are released when a later VM is not
  // found or gets no port.
  DrawnPorts drawn;
  nlohmann::ordered_json infos = nlohmann::ordered_json::array();
  for (const auto& vm : run.VMs) {
    auto [inst, ierr] = db::GetInstanceByID(h, vm.ID);
    if (ierr) {
      ctx.Log().Info("Get instance from DB failed. Error: ", ierr);
      return {{}, errors::NewError(10109399, "Instance not found.")};
    }
    auto [port, perr] = reserveSSHTunnelPort(ctx, drawn.ports);
    if (perr) return {{}, perr};
    drawn.ports.insert(port);
    // Has to come before the push_back into requested, which moves inst away. The controller is
    // given the QuenlorID, not the database ID in vm.ID.
    infos.push_back({{"instance_id", inst.QuenlorID}, {"user_name", vm.Username}, {"port", port}});
    requested.push_back({std::move(inst), vm.Username, port});
  }
  nlohmann::ordered_json body{{"public_key", publicKey}, {"instance_info", infos}};
  ctx.Log().Info("instance connections requested: ", infos.dump());

  auto& conn = ctx.Controller();
  auto send = [&](std::string_view method, std::optional<std::string> payload) -> peer::Result {
    auto req = conn.HttpRequestRetry(method, "api/instances_jorv_connections", cl.Port, std::move(payload));
    auto out = conn.GetResponseRetry(req, cl.Port);
    if (out.err || !out.value) {
      ctx.Log().Error("Failed to connect with Quenlor on port:", cl.Port, " Error:",
                      out.err ? out.err.Text() : std::string("no answer"));
      return {{}, out.err ? out.err : base::Error("no answer")};
    }
    return out;
  };
  auto [posted, terr] = send("POST", body.dump());
  if (terr) return {{}, errors::NewError(10109390, "Cannot connect to Cluster.")};
  if (!posted->OK()) {
    auto e = errors::ErrorJson::FromJson(posted->Body);
    ctx.Log().Error("Failed to connect the Instance with the JORV VM on cluster using port:", cl.Port, " error code ",
                    e ? e->ErrorCode : 0, ", error message: ", e ? e->Message : "", ", errors: ",
                    e ? e->Errors.size() : 0);
    ctx.Log().Error("Raw quenlor error: ", posted->Body);
    if (!e) return {{}, errors::NewError(10109391, "Failed to create instance from cluster.")};
    // The offset sets the controller's codes apart from this server's own: code 12 from the
    // controller comes out as 11000012.
    return {{}, errors::NewError(e->Errors, e->ErrorCode + peer::kQuenlorErrorCodeOffset,
                                base::Error(OneLine(e->Message)))};
  }

  // Declared after drawn and so destroyed before it: on failure the rows are cleared while the
  // ports are still held, and on success the rows already carry the ports when the hold ends.
  StoredPorts stored{ctx, {}};
  // The first poll comes at once and isn't a retry, hence the + 1: a setting of 2 gives up to
  // three GETs, each followed by a ten second pause if VMs are still missing.
  const int64_t polls = ctx.Conf().CreateInstanceJORVConnectionRetriesPer10Secs + 1;
  for (int64_t poll = 0; poll < polls; ++poll) {
    auto [listed, lerr] = send("GET", std::nullopt);
    if (lerr) return {{}, errors::NewError(10109402, "Cannot connect to Cluster.")};
    std::vector<InstanceJORVConnectionInfo> entries;
    std::string why;
    if (!peer::DecodeList(listed->Body, entries, &why)) {
      ctx.Log().Error("Unmarshal error: ", why);
      return {{}, base::Error("Failed to unmarshal Quenlor InstanceConnection response.")};
    }
    std::vector<InstanceJORVConnectionInfo> result;
    size_t connected = 0;
    for (auto& r : requested) {
      bool marked = false;
      for (const auto& e : entries) {
        // Both the port and the VM must match, so an entry for the same VM on a different port
        // doesn't count as this run's connection.
        if (!e.ReservedPort || *e.ReservedPort != r.port || e.InstanceID != r.inst.QuenlorID) continue;
        auto [inst, ierr] = db::GetInstanceByClusterAndQuenlorID(h, run.ClusterID, e.InstanceID);
        if (ierr) {
          ctx.Log().Info("Instance with VID :", e.InstanceID, " not found.");
          return {{}, errors::NewError(10109401, "Instance not found.")};
        }
        if (!e.Error.empty()) {
          ctx.Log().Info("Instance with VID :", e.InstanceID, " has a connection error. Err: ", e.Error);
          return {{}, errors::NewError(10109400, e.Error)};
        }
        result.push_back(e);
        marked = true;
        // Later polls find the port already on the row, and neither write it again nor add the row
        // to the clean-up twice.
        if (inst.ReversedPort != e.ReservedPort) {
          inst.ReversedPort = e.ReservedPort;
          if (auto serr = db::updateFields(h, inst, "instance", {"ReversedPort"})) {
            ctx.Log().Error(serr);
          } else {
            stored.rows.push_back(inst);
          }
        }
      }
      // Counts VMs, not entries, so two entries for one VM can't make up for a VM that is missing.
      if (marked) ++connected;
    }
    if (connected == requested.size()) {
      ctx.Log().Info(" All instance to jorv connection are establed.");
      stored.keep = true;
      return {std::move(result), {}};
    }
    ctx.Clock().Pause(std::chrono::seconds(10));
  }
  ctx.Log().Error("Create Instance Connection Timeout. Failed to connect all instances to JORV");
  return {{}, errors::NewError(10109403, "Failed to connect all recipe Instance with the JORV VM.")};
}

base::Result<base::Empty> DeleteTunnelFromVMToJORV(app::Context& ctx, uint32_t instanceID) {
  auto& h = ctx.DB();
  auto [inst, err] = db::GetInstanceByID(h, instanceID);
  if (err) {
    ctx.Log().Error(err);
    return {{}, errors::NewError(10109392, "Instance not found.").WithStatus(404)};
  }
  auto [cl, cerr] = db::GetCluster(h, inst.ClusterID);
  if (cerr) {
    ctx.Log().Error(cerr);
    return {{}, errors::NewError(10109393, "Cluster not found.").WithStatus(404)};
  }
  if (cl.State() != db::ClusterStatus::Enabled) {
    ctx.Log().Error("Cluster is not connected.");
    return {{}, errors::NewError(10109394, "Cluster is not connected.").WithStatus(500)};
  }
  auto& conn = ctx.Controller();
  auto req = conn.HttpRequestRetry("DELETE", "api/instances/" + std::to_string(inst.QuenlorID) + "/jorv_connection",
                                   cl.Port);
  auto [res, terr] = conn.GetResponseRetry(req, cl.Port);
  if (terr || !res) {
    ctx.Log().Error(terr ? terr : base::Error("no answer from the cluster controller"));
    return {{}, errors::NewError(10109395, "Cannot connect to Cluster.").WithStatus(500)};
  }
  if (!res->OK()) {
    auto e = errors::ErrorJson::FromJson(res->Body);
    if (!e) return {{}, base::Error("Failed to unmarshal Quenlor delete InstanceConnection error response.").WithStatus(500)};
    ctx.Log().Error("Failed to delete ssh connection of  instance ID ", inst.QuenlorID,
                    " to JORV on cluster using port:", cl.Port, " error code ", e->ErrorCode, ", error message: ",
                    e->Message, ", errors: ", e->Errors.size());
    ctx.Log().Error("Raw quenlor error: ", res->Body);
    return {{}, errors::NewError(10109122, "Failed to delete instance from cluster.").WithStatus(500)};
  }
  // Cleared only after the controller has agreed to the removal. Each failure above returns with
  // the row unchanged, so no draw can pick the port while its connection may still stand.
  inst.ReversedPort.reset();
  if (auto serr = db::updateFields(h, inst, "instance", {"ReversedPort"})) ctx.Log().Error(serr);
  return {{}, {}};
}

}  // namespace models
