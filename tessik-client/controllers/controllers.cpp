#include "controllers/controllers.hpp"

#include <chrono>
#include <thread>

#include "configuration/configuration.hpp"
#include "models/actions.hpp"
#include "models/messages.hpp"
#include "models/plinths.hpp"
#include "models/upgrade_server.hpp"
#include "utils/answers.hpp"
#include "utils/tessiklog/tessiklog.hpp"
#include "utils/websocket_message.hpp"

namespace controllers {

using configuration::Conf;
using utils::HttpError;

namespace {

// Writes a JSON value; an encoding failure is answered 500 with its text.
void Encode(web::Response& w, int status, const db::Json& j) {
  std::string body;
  try {
    body = j.dump();
  } catch (const std::exception& e) {
    HttpError(w, 500, {base::Error(e.what())});
    return;
  }
  utils::WriteJSON(w, status, body);
}

bool ReadID(web::Response& w, const web::Request& r, const char* name, uint32_t& out) {
  auto [id, err] = utils::GetUintParam(r, name);
  if (err) {
    HttpError(w, 400, {err});
    return false;
  }
  out = id;
  return true;
}

void Answer(web::Response& w, const models::Answer& a) {
  if (a.err) {
    HttpError(w, a.status, {a.err});
    return;
  }
  Encode(w, 202, a.message);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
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

bool OriginAllowed(const web::Request& r) {
  if (!r.headers.Has("Origin")) return true;
  std::string origin = Lower(r.headers.Get("Origin"));
  size_t p = origin.find("://");
  if (p == std::string::npos) return false;
  std::string host = origin.substr(p + 3);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return !host.empty() && host == Lower(r.headers.Get("Host"));
}

void WebSocketHandle(web::Response& w, web::Request& r) {
  if (!OriginAllowed(r)) {
    tessiklog::Error("websocket: request origin not allowed: ", r.headers.Get("Origin"));
    HttpError(w, 403, {base::Error("websocket: request origin not allowed")});
    return;
  }
  std::string why;
  web::WebSocketOptions opts;
  std::shared_ptr<web::WebSocket> ws = web::AcceptWebSocket(w, r, opts, &why);
  if (!ws) {
    tessiklog::Error(why);
    return;
  }
  const std::string version = models::ActionCtrls::GetInstalledVersion().version;
  // The push loop owns the connection from here; the handler's thread goes back to the pool.
  std::thread([ws, version] {
    // Nothing is expected from the client, but its close must be seen and answered.
    ws->StartReading([](web::WebSocket::Message&) {}, [] {});
    for (;;) {
      auto [list, err] = models::MessagesCtrls::CheckMessages(version);
      if (err) {
        tessiklog::Error("Error retrieving messages: ", err.Text());
        ws->Close();
        return;
      }
      if (auto msg = utils::CreateWebsocketMessage("onGetMessages", list)) {
        tessiklog::Info("Send Websocket to UI.");
        if (!ws->Write(*msg, true)) {
          tessiklog::Error("websocket: the write failed");
          ws->Close();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(Conf.CheckMessagesInterval > 0 ? Conf.CheckMessagesInterval : 1));
    }
  }).detach();
}

}  // namespace controllers
