// The request handlers of the REST API and the WebSocket under /tessikc.
#pragma once

#include "web/web.hpp"

namespace controllers {

void Download(web::Response& w, web::Request& r);
void Upgrade(web::Response& w, web::Request& r);
void CheckMessages(web::Response& w, web::Request& r);
void GetMessage(web::Response& w, web::Request& r);
void UpdateMessageStatus(web::Response& w, web::Request& r);
void GetPLINTH(web::Response& w, web::Request& r);
void GetInstalledVersion(web::Response& w, web::Request& r);
void WebSocketHandle(web::Response& w, web::Request& r);

}  // namespace controllers
