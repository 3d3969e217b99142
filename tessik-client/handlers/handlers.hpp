// The request handlers of the REST API and the WebSocket under /tessikc.
#pragma once

#include "handlers/handler.hpp"
#include "web/web.hpp"

namespace handlers {

Answer Download(const web::Request& r);
Answer Upgrade(const web::Request& r);
Answer CheckMessages(const web::Request& r);
Answer GetMessage(const web::Request& r);
Answer UpdateMessageStatus(const web::Request& r);
Answer GetPLINTH(const web::Request& r);
Answer GetInstalledVersion(const web::Request& r);

// Takes the connection over as a WebSocket fed by the push (or answers why not).
void WebSocketHandle(web::Response& w, web::Request& r);

}  // namespace handlers
