// The handler contract. A handler takes the request and returns its answer; it writes into no
// response:
//
//   handlers::Answer GetPLINTH(const web::Request& r) {
//     auto [id, err] = handlers::GetUintParam(r, "plinth_id");
//     if (err) return handlers::HttpError(400, {err});
//     return handlers::JSON(200, served);
//   }
//
// and is named in the route table (api/routes.cpp) as handlers::Serve(GetPLINTH), which writes
// the answer. A handler that takes the connection over (the WebSocket) is a plain web::Handler
// and answers its refusals with Write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/json.hpp"
#include "web/web.hpp"

namespace handlers {

// What a handler answers: a status and, when not empty, a JSON body (sent as
// "application/json"); an empty body is the status alone.
struct Answer {
  int status = 200;
  std::string body;
};

// The status and, when any error is given, {"errors": [texts], "result": "FAILURE"} (empty
// texts left out); with no error, the status alone.
Answer HttpError(int status, const std::vector<base::Error>& errors);

// The status and the JSON value; a value that cannot be encoded is answered 500 with the
// encoder's error.
Answer JSON(int status, const db::Json& j);

// The named path variable as an unsigned decimal number of at most 32 bits.
base::Result<uint32_t> GetUintParam(const web::Request& r, std::string_view name);

// Writes an answer into the response.
void Write(web::Response& w, const Answer& a);

// The handler type, and the route handler that runs one and writes its answer.
using HandlerFunc = Answer (*)(const web::Request&);
web::Handler Serve(HandlerFunc h);

}  // namespace handlers
