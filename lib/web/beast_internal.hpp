// The connection side of one request, shared by the server and the WebSocket upgrade.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "web/web.hpp"

namespace web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Exchange {
  tcp::socket* socket = nullptr;            // owned by the connection; taken by an upgrade
  http::request<http::string_body> raw;     // the request as parsed (its body moved out)
  asio::io_context* io = nullptr;           // the connection's event loop (one thread)
  // True while the chain runs on the I/O thread: HandOff() then leaves the rest of the chain
  // (`deferred`) for the server to run on a pool.
  bool can_hand_off = false;
  std::shared_ptr<const Handler> deferred;
};

}  // namespace web::detail
