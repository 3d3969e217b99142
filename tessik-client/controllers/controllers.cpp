/*
 * Translates HTTP requests into calls on the models and their results into JSON answers. A handler
 * reads its id if it has one, calls the model, and writes either an error with a fitting status or
 * the encoded value. The helpers that report failure have already written the answer, so the
 * caller must return without writing again. The WebSocket handler differs: it hands its connection
 * to one shared push hub, which is built from the configuration at first use.
 */
#include "controllers/controllers.hpp"

#include "configuration/configuration.hpp"
#include "controllers/push.hpp"
#include "models/actions.hpp"
#include "models/messages.hpp"
#include "models/plinths.hpp"
#include "models/upgrade_server.hpp"
#include "utils/answers.hpp"
#include "utils/tessiklog/tessiklog.hpp"

namespace controllers {

using configuration::Conf;
using utils::HttpError;

namespace {

// Writes a JSON value; an encoding failure is answered 500 with its text.
void Encode(web::Response& w, int status, const db::Json& j) {
  std::string body;
  try {
    // The whole text is made before anything is written, so a failure can still change the status
    // to 500.
    body = j.dump();
  } catch (const std::exception& e) {
    HttpError(w, 500, {base::Error(e.what())});
    return;
  }
  utils::WriteJSON(w, status, body);
}

// On false the 400 answer is already written and out is left unset, so callers must return at
// once.
bool ReadID(web::Response& w, const web::Request& r, const char* name, uint32_t& out) {
  auto [id, err] = utils::GetUintParam(r, name);
  if (err) {
    HttpError(w, 400, {err});
    return false;
  }
  out = id;
  return true;
}

// The model chooses the status of a failure; success is answered 202 whatever a.status holds.
void Answer(web::Response& w, const models::Answer& a) {
  if (a.err) {
    HttpError(w, a.status, {a.err});
    return;
  }
  Encode(w, 202, a.message);
}

}  // namespace

void Download(web::Response& w, web::Request& r) {
  uint32_t id;
  if (!ReadID(w, r, "message_id", id)) return;
  Answer(w, models::PLINTHCtrls::Download(id));
}

void Upgrade(web::Response& w, web::Request& r) {
  uint32_t id;
  if (!ReadID(w, r, "message_id", id)) return;
  Answer(w, models::PLINTHCtrls::Upgrade(id));
}

void CheckMessages(web::Response& w, web::Request&) {
  auto v = models::ActionCtrls::GetInstalledVersion();
  // The installed version is an input of the message query, so it has to be fetched first.
  auto [list, err] = models::MessagesCtrls::CheckMessages(v.version);
  if (err) {
    HttpError(w, 500, {base::Error("Cannot get the messages from the server with error: " + err.Text())});
    return;
  }
  Encode(w, 200, list);
}

void GetMessage(web::Response& w, web::Request& r) {
  uint32_t id;
  if (!ReadID(w, r, "message_id", id)) return;
  auto [m, err] = models::MessagesCtrls::GetMessage(id);
  if (err) {
    // Whatever error the lookup gives is answered 404, with its text in the body.
    HttpError(w, 404, {err});
    return;
  }
  Encode(w, 200, m);
}

void UpdateMessageStatus(web::Response& w, web::Request& r) {
  uint32_t id;
  if (!ReadID(w, r, "message_id", id)) return;
  auto [m, err] = models::MessagesCtrls::UpdateMessageStatus(id);
  if (err) {
    HttpError(w, 500, {base::Error("Cannot update the message status with error: " + err.Text())});
    return;
  }
  Encode(w, 200, models::StoredMessage(m));
}

void GetPLINTH(web::Response& w, web::Request& r) {
  uint32_t id;
  if (!ReadID(w, r, "plinth_id", id)) return;
  auto [pkg, err] = models::GetPLINTHsFromServer(models::PLINTHAddress(id));
  if (err) {
    HttpError(w, 500, {base::Error("Get the PLINTHs from the TESSIK server with error: " + err.Text())});
    return;
  }
  Encode(w, 200, pkg.raw);
}

void GetInstalledVersion(web::Response& w, web::Request&) {
  db::Json j = db::Json::object();
  j["version"] = models::ActionCtrls::GetInstalledVersion().version;
  Encode(w, 200, j);
}

namespace {

// The one push hub of the process, made on the first socket with the configured limits. It is
// never destroyed: its thread and sockets end with the process.
PushHub& Hub() {
  // Initialization of a function-local static runs once even when several first sockets arrive
  // together. The limits are copied from Conf at that moment, so the configuration must be loaded
  // before. The casts to size_t cannot wrap, because Parse refuses limits of zero or below.
  static PushHub* hub = new PushHub(
      PushLimits{static_cast<size_t>(Conf.WebSocketMaxConnections), static_cast<size_t>(Conf.WebSocketMaxPerAddress),
                 static_cast<size_t>(Conf.WebSocketMaxPendingBytes), Conf.CheckMessagesInterval},
      [](const std::string& version) { return models::MessagesCtrls::CheckMessages(version); });
  return *hub;
}

}  // namespace

void WebSocketHandle(web::Response& w, web::Request& r) {
  // Host and Origin were checked for every route (api::CheckHost).
  PushHub& hub = Hub();
  // A place is taken before the handshake, so a refusal can still be sent as an ordinary HTTP
  // answer. Zero means the place was granted; any other value is the status to send, 429 when the
  // address has too many connections.
  if (int refused = hub.Reserve(r.remote_addr)) {
    const char* why = refused == 429 ? "websocket: too many connections from this address"
                                     : "websocket: too many connections";
    tessiklog::Error(why, " (", r.remote_addr, ")");
    HttpError(w, refused, {base::Error(why)});
    return;
  }
  std::string why;
  web::WebSocketOptions opts;
  opts.max_message = 1024;  // nothing is expected from the client
  std::shared_ptr<web::WebSocket> ws = web::AcceptWebSocket(w, r, opts, &why);
  if (!ws) {
    // The reserved place has to be given back when the handshake fails, or it would go on counting
    // against the limits with no socket behind it.
    hub.Release(r.remote_addr);
    tessiklog::Error(why);
    return;
  }
  // The socket moves to the hub together with the address its place was reserved under; this
  // handler keeps no reference and does not release the place itself.
  hub.Add(std::move(ws), r.remote_addr, models::ActionCtrls::GetInstalledVersion().version);
}

}  // namespace controllers
