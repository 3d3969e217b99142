/*
 * Turns REST requests into calls on the models and the upgrade server, and their results into JSON
 * answers or HTTP errors. The REST handlers keep no state; where one takes an id, a bad id is
 * answered 400 before any model is called. The WebSocket handler instead works on the connection
 * itself and shares one process-wide push hub, where a place has to be reserved before the
 * handshake and is then either released or handed on with the socket.
 */
#include "handlers/handlers.hpp"

#include "configuration/configuration.hpp"
#include "models/actions.hpp"
#include "models/messages.hpp"
#include "models/plinths.hpp"
#include "peer/upgrade_server.hpp"
#include "push/hub.hpp"
#include "tessiklog/tessiklog.hpp"

namespace handlers {

using configuration::Conf;

namespace {

// The served message of a download or an installation, answered 202, or its failure.
Answer Accepted(const models::Answer& a) {
  // The model chose the status of the failure (404, 409 or 500). Without an error the work has
  // only been started on a thread, hence 202 and not 200.
  if (a.err) return HttpError(a.status, {a.err});
  return JSON(202, a.message);
}

}  // namespace

Answer Download(const web::Request& r) {
  auto [id, bad] = GetUintParam(r, "message_id");
  if (bad) return HttpError(400, {bad});
  return Accepted(models::PLINTHCtrls::Download(id));
}

Answer Upgrade(const web::Request& r) {
  auto [id, bad] = GetUintParam(r, "message_id");
  if (bad) return HttpError(400, {bad});
  return Accepted(models::PLINTHCtrls::Upgrade(id));
}

Answer CheckMessages(const web::Request&) {
  // Read from the version file on each request, so the list follows an upgrade without a restart
  // of the service.
  auto v = models::ActionCtrls::GetInstalledVersion();
  auto [list, err] = models::MessagesCtrls::CheckMessages(v.version);
  if (err) return HttpError(500, {base::Error("Cannot get the messages from the server with error: " + err.Text())});
  return JSON(200, list);
}

Answer GetMessage(const web::Request& r) {
  auto [id, bad] = GetUintParam(r, "message_id");
  if (bad) return HttpError(400, {bad});
  auto [m, err] = models::MessagesCtrls::GetMessage(id);
  if (err) return HttpError(404, {err});
  return JSON(200, m);
}

Answer UpdateMessageStatus(const web::Request& r) {
  auto [id, bad] = GetUintParam(r, "message_id");
  if (bad) return HttpError(400, {bad});
  auto [m, err] = models::MessagesCtrls::UpdateMessageStatus(id);
  if (err) return HttpError(500, {base::Error("Cannot update the message status with error: " + err.Text())});
  // Served from the stored record alone, with "plinth_id" and no nested "plinth", so this answer
  // needs no call to the upgrade server.
  return JSON(200, models::StoredMessage(m));
}

Answer GetPLINTH(const web::Request& r) {
  auto [id, bad] = GetUintParam(r, "plinth_id");
  if (bad) return HttpError(400, {bad});
  auto [pkg, err] = peer::GetPLINTHsFromServer(peer::PLINTHAddress(id));
  if (err) return HttpError(500, {base::Error("Get the PLINTHs from the TESSIK server with error: " + err.Text())});
  return JSON(200, pkg.raw);
}

Answer GetInstalledVersion(const web::Request&) {
  db::Json j = db::Json::object();
  j["version"] = models::ActionCtrls::GetInstalledVersion().version;
  return JSON(200, j);
}

namespace {

// The one push hub of the process, made on the first socket with the configured limits. It is
// never destroyed: its thread and sockets end with the process.
push::Hub& TheHub() {
  static push::Hub* hub = new push::Hub(
      push::Limits{static_cast<size_t>(Conf.WebSocketMaxConnections), static_cast<size_t>(Conf.WebSocketMaxPerAddress),
                   static_cast<size_t>(Conf.WebSocketMaxPendingBytes), Conf.CheckMessagesInterval},
      [](const std::string& version) { return models::MessagesCtrls::CheckMessages(version); });
  return *hub;
}

}  // namespace

void WebSocketHandle(web::Response& w, web::Request& r) {
  // Host and Origin were checked for every route (api::CheckHost).
  push::Hub& hub = TheHub();
  // Zero means that a place was taken for this address; any other value is the HTTP status to
  // refuse with. From here on every way out must give the place back or pass it to the hub.
  if (int refused = hub.Reserve(r.remote_addr)) {
    const char* why = refused == 429 ? "websocket: too many connections from this address"
                                     : "websocket: too many connections";
    tessiklog::Error(why, " (", r.remote_addr, ")");
    Write(w, HttpError(refused, {base::Error(why)}));
    return;
  }
  std::string why;
  web::WebSocketOptions opts;
  opts.max_message = 1024;  // nothing is expected from the client
  std::shared_ptr<web::WebSocket> ws = web::AcceptWebSocket(w, r, opts, &why);
  if (!ws) {
    // A failed handshake returns the place reserved above; otherwise it would keep counting
    // against the limits.
    hub.Release(r.remote_addr);
    tessiklog::Error(why);
    return;
  }
  // The hub takes over the socket and its reserved place, together with the version installed at
  // the moment of connecting.
  hub.Add(std::move(ws), r.remote_addr, models::ActionCtrls::GetInstalledVersion().version);
}

}  // namespace handlers
