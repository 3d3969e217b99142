// A small server for the WebSocket tests: echoes every message back in its own frame type.
//   /echo   sub-protocol "binary" required; the text message "close-me" makes the server close
//           with 4001 "bye"
//   /plain  no sub-protocol; served with the blocking calls
// Prints "port <n>" when listening and "closed <code>" when a connection ends. SIGTERM and
// SIGINT stop it in order; it then exits 0.
#include <signal.h>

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

std::shared_ptr<web::WebSocket> AcceptOrRefuse(web::Response& w, web::Request& r, const web::WebSocketOptions& opts) {
  std::string err;
  auto ws = web::AcceptWebSocket(w, r, opts, &err);
  if (!ws) Say("refused " + err);
  return ws;
}

// Echo with the asynchronous calls: the connection holds no thread between messages.
web::Handler Echo(web::WebSocketOptions opts) {
  return [opts](web::Response& w, web::Request& r) {
    auto ws = AcceptOrRefuse(w, r, opts);
    if (!ws) return;
    // The callbacks belong to the connection, so they may use it by its plain pointer.
    web::WebSocket* s = ws.get();
    s->StartReading(
        [s](web::WebSocket::Message& m) {
          if (!m.binary && m.data == "close-me")
            s->AsyncClose(4001, "bye");
          else
            s->AsyncWrite(std::move(m.data), m.binary);
        },
        [s] { Say("closed " + std::to_string(s->CloseCode())); });
  };
}

// Echo with the blocking calls, on the pool thread of the request, for the connection's life.
web::Handler BlockingEcho(web::WebSocketOptions opts) {
  return [opts](web::Response& w, web::Request& r) {
    auto ws = AcceptOrRefuse(w, r, opts);
    if (!ws) return;
    web::WebSocket::Message m;
    while (ws->Read(m)) {
      if (!m.binary && m.data == "close-me") {
        ws->Close(4001, "bye");
        break;
      }
      if (!ws->Write(m.data, m.binary)) break;
    }
    Say("closed " + std::to_string(ws->CloseCode()));
  };
}

}  // namespace

int main() {
  // The signals wait for one thread, which stops the server from outside its threads; blocked
  // before any other thread starts, so that none of them takes a signal's default action.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  web::Router root;
  root.Use(web::HandOff());
  web::WebSocketOptions binary;
  binary.subprotocols = {"binary"};
  binary.require_subprotocol = true;
  root.HandleAny("/echo", Echo(binary));
  root.HandleAny("/plain", BlockingEcho({}));
  web::ServerOptions o;
  o.address = "127.0.0.1";
  web::Server s(root, o);
  std::string err = s.Listen();
  if (!err.empty()) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    s.Stop();
  });
  Say("port " + std::to_string(s.Port()));
  err = s.Serve();
  if (!err.empty()) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  stopper.join();
  return 0;
}
