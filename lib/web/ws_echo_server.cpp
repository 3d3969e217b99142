// A small server for the WebSocket tests: echoes every message back in its own frame type.
//   /echo   sub-protocol "binary" required; the text message "close-me" makes the server close
//           with 4001 "bye"
//   /plain  no sub-protocol
// Prints "port <n>" when listening and "closed <code>" when a connection ends.
#include <cstdio>
#include <mutex>
#include <thread>

#include "web/web.hpp"

namespace {

std::mutex out_mu;

void Say(const std::string& s) {
  std::lock_guard l(out_mu);
  printf("%s\n", s.c_str());
  fflush(stdout);
}

web::Handler Echo(web::WebSocketOptions opts) {
  return [opts](web::Response& w, web::Request& r) {
    std::string err;
    auto ws = web::AcceptWebSocket(w, r, opts, &err);
    if (!ws) {
      Say("refused " + err);
      return;
    }
    // The relay runs on after the handler has returned.
    std::thread([ws] {
      web::WebSocket::Message m;
      while (ws->Read(m)) {
        if (!m.binary && m.data == "close-me") {
          ws->Close(4001, "bye");
          break;
        }
        if (!ws->Write(m.data, m.binary)) break;
      }
      Say("closed " + std::to_string(ws->CloseCode()));
    }).detach();
  };
}

}  // namespace

int main() {
  web::Router root;
  web::WebSocketOptions binary;
  binary.subprotocols = {"binary"};
  binary.require_subprotocol = true;
  root.HandleAny("/echo", Echo(binary));
  root.HandleAny("/plain", Echo({}));
  web::ServerOptions o;
  o.address = "127.0.0.1";
  web::Server s(root, o);
  std::string err = s.Listen();
  if (!err.empty()) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  Say("port " + std::to_string(s.Port()));
  err = s.Serve();
  return err.empty() ? 0 : 1;
}
