// Browser consoles of virtual machines. A start asks the VM's cluster controller to make the
// VM's VNC console reachable on this server at a local port drawn from the console range and
// keeps the port in a console record; the browser then opens a WebSocket, which is relayed byte
// for byte to that port until either side ends, and the exposure is withdrawn again. A stop
// withdraws an exposure explicitly. The server never speaks VNC itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "base/error.hpp"
#include "web/web.hpp"

namespace models {

// Body of a start; a missing or unreadable body counts as force_connect false.
struct ExposeInstanceVNCOpts {
  bool ForceConnect = false;

  template <class V>
  void Fields(V& v) {
    v("ForceConnect", ForceConnect, {.json = "force_connect"});
  }
};

// What the controller is sent to expose a console.
struct exposeInstanceVNCReq {
  std::string IP;  // this server's public IPv4 address
  uint32_t Port = 0;
  bool ForceConnect = false;

  template <class V>
  void Fields(V& v) {
    v("IP", IP, {.json = "ip"});
    v("Port", Port, {.json = "port"});
    v("ForceConnect", ForceConnect, {.json = "force_connect"});
  }
};

// The console port range and the ports a console port must keep clear of.
struct VNCPortRange {
  int64_t min = 12000;        // first port of the range
  int64_t max = 13000;        // end of the range, never drawn
  int64_t serverPort = 8999;  // this server's own port
  int64_t exposeOffset = 1000;  // a port plus this must not be the server's port either
};

// Draws a port uniformly from the ports of the range that are not in `held` and keep clear of
// the server's port; an error when there is none (an empty range, or every port taken).
// `pick(n)` gives a uniform number below n.
base::Result<uint32_t> DrawVNCPort(const VNCPortRange& range, const std::set<uint32_t>& held,
                                   const std::function<uint64_t(uint64_t)>& pick);

class ConsoleCtrl {
 public:
  explicit ConsoleCtrl(app::Context& ctx) : ctx_(ctx) {}

  // Exposes the instance's console (the instance's database ID; `rgID` when the route names a
  // resource group) and keeps its port in a console record.
  base::Result<base::Empty> StartInstanceVNC(uint32_t instanceID, std::optional<uint32_t> rgID,
                                             std::string_view role, bool forceConnect);
  // Withdraws the instance's exposure and removes its console records.
  base::Result<base::Empty> StopInstanceVNC(uint32_t instanceID, std::optional<uint32_t> rgID,
                                            std::string_view role);

  class PortClaim;
  // A free console port, held for the caller until the claim ends, so that two starts running
  // at once never draw the same port before either has stored its record.
  base::Result<std::shared_ptr<PortClaim>> getAvailableVNCPort();

 private:
  app::Context& ctx_;
};

inline ConsoleCtrl NewConsoleCtrl(app::Context& ctx) { return ConsoleCtrl(ctx); }

// The console sessions of the two WebSocket paths, given the accepted connection and its
// request (whose `instance_id`, and `rg_id` on the resource-group path, name the console).
// They check the caller and the console record, connect to the console's port and relay until
// either side ends; then the exposure is withdrawn, the TCP connection closed and the
// WebSocket closed with 1000. They return once the relay is started: the relay runs on the
// connection's event loop and holds no thread. Every refusal is only logged and closes the
// WebSocket.
// Makes the connection of a console request (before its upgrade) find out when the browser
// is gone without a word: a peer that answers no probe, or acknowledges nothing, for about a
// minute ends the connection and with it the session.
void WatchConsoleClient(const web::Request& r);

void HandleInstanceVNC(app::Context& ctx, const std::shared_ptr<web::WebSocket>& ws, const web::Request& r);
void HandleRGInstanceVNC(app::Context& ctx, const std::shared_ptr<web::WebSocket>& ws, const web::Request& r);

}  // namespace models
