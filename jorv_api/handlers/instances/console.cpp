/*
 * Serves the console routes in two ways. The REST start and stop read the path ids, resolve the
 * caller's role and hand both to the console controller. The WebSocket handlers are looked up by
 * name and wrapped in a closure that checks the handshake, accepts the upgrade and passes the open
 * socket to a session function. A failure ends either path early, so the controller or session
 * runs only once the checks before it have passed.
 */
#include "handlers/instances/console.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "app/auth.hpp"
#include "handlers/handler.hpp"
#include "models/instances/console.hpp"
#include "db/db.hpp"
#include "app/client.hpp"

namespace handlers {

namespace {

// Start and stop share consolePath, so each brings its own pair of codes and a refusal still tells
// which operation was asked for.
struct ConsoleCodes {
  int64_t badRG, badInstance;
};
constexpr ConsoleCodes kStartCodes{10109168, 10109169};
constexpr ConsoleCodes kStopCodes{10109178, 10109179};

// Reads `rg_id` (when the path has one) before `instance_id`.
base::Result<std::pair<std::optional<uint32_t>, uint32_t>> consolePath(app::Context& ctx, const web::Request& r,
                                                                       bool withRG, const ConsoleCodes& codes) {
  std::optional<uint32_t> rg;
  if (withRG) {
    auto id = PathID(ctx, r, "rg_id", codes.badRG, "Provided Resource Group ID is invalid.");
    if (!id.ok()) return {{}, id.err};
    rg = id.value;
  }
  auto id = PathID(ctx, r, "instance_id", codes.badInstance, "Provided Instance ID is invalid.");
  if (!id.ok()) return {{}, id.err};
  return {{rg, id.value}, {}};
}

Answer startVNC(app::Context& ctx, const web::Request& r, bool withRG) {
  auto ids = consolePath(ctx, r, withRG, kStartCodes);
  if (!ids.ok()) return FailQuietly(ids.err);
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  // The body is optional: without a readable one the start is not forced.
  models::ExposeInstanceVNCOpts opts;
  // A decode that fails midway may have filled some fields, so the options are reset as a whole.
  if (!json::Decode(r.body, opts, nullptr)) opts = {};
  // The pair holds the group first, while the controller takes the instance first.
  auto [rg, instance] = ids.value;
  return Reply(ctx, models::NewConsoleCtrl(ctx).StartInstanceVNC(instance, rg, role.value, opts.ForceConnect), 200);
}

Answer stopVNC(app::Context& ctx, const web::Request& r, bool withRG) {
  auto ids = consolePath(ctx, r, withRG, kStopCodes);
  if (!ids.ok()) return FailQuietly(ids.err);
  auto role = CallerRole(ctx, true);
  if (!role.ok()) return FailQuietly(role.err);
  auto [rg, instance] = ids.value;
  return Reply(ctx, models::NewConsoleCtrl(ctx).StopInstanceVNC(instance, rg, role.value), 204);
}

// ---- the WebSocket paths ----

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

using SessionFunc = void (*)(app::Context&, const std::shared_ptr<web::WebSocket>&, const web::Request&);

web::Handler consoleSocket(SessionFunc session) {
  return [session](web::Response& w, web::Request& r) {
    app::Context ctx = RequestContext(r);
    // Must come before the upgrade: once the connection has switched protocols, a 403 can no
    // longer be sent.
    if (base::Error err = bootHandshake(ctx, r)) {
      ctx.Log().Error(err);
      w.WriteHeader(403);
      return;
    }
    models::WatchConsoleClient(r);
    web::WebSocketOptions opts;
    opts.subprotocols = {"binary"};
    std::string why;
    auto ws = web::AcceptWebSocket(w, r, opts, &why);
    if (!ws) {
      ctx.Log().Error(why);
      return;
    }
    session(ctx, ws, r);
  };
}

const std::map<std::string, SessionFunc, std::less<>>& socketHandlers() {
  // Built once, on the first call. std::less<> lets find take a string_view without making a
  // std::string.
  static const std::map<std::string, SessionFunc, std::less<>> handlers{
      {"InstanceVNC", &models::HandleInstanceVNC},
      {"RGInstanceVNC", &models::HandleRGInstanceVNC},
  };
  return handlers;
}

}  // namespace

Answer StartInstanceVNC(app::Context& ctx, const web::Request& r) { return startVNC(ctx, r, false); }
Answer StartResourceGroupsInstanceVNC(app::Context& ctx, const web::Request& r) { return startVNC(ctx, r, true); }
Answer StopInstanceVNC(app::Context& ctx, const web::Request& r) { return stopVNC(ctx, r, false); }
Answer StopResourceGroupsInstanceVNC(app::Context& ctx, const web::Request& r) { return stopVNC(ctx, r, true); }

bool SameOrigin(const web::Request& r) {
  if (!r.headers.Has("Origin")) return true;
  std::string origin = lower(r.headers.Get("Origin"));
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return false;  // "null" and the like: no page of ours
  std::string host = origin.substr(scheme + 3);
  return !host.empty() && host == lower(r.headers.Get("Host"));
}

base::Error bootHandshake(app::Context& ctx, const web::Request& r) {
  if (!SameOrigin(r)) return base::Error("websocket: request origin not allowed: " + r.headers.Get("Origin"));
  const auto& client = ctx.Client();
  if (client.err) return client.err;
  ctx.Log().Info("user has role:", client.value.RoleID);
  return {};
}

web::Handler SocketHandlerOrUnavailable(std::string_view name) {
  auto it = socketHandlers().find(name);
  if (it == socketHandlers().end()) return Unavailable(name);
  return consoleSocket(it->second);
}

}  // namespace handlers
