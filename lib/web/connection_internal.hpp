// The connection side of a request and the server's event loops as the sources of lib/web see
// them (Beast and Asio stay behind web.hpp: no file outside lib/web includes this one).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "web/web.hpp"
#include "web/web_internal.hpp"

namespace web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What a server ends on a loop before the loop stops: WebSockets and TCP clients, whose end
// callbacks then run while the loop (and whatever they post to it) still works.
class Endable {
 public:
  virtual ~Endable() = default;
  // On the loop: cancels the connection's I/O, so that its callbacks see it end.
  virtual void EndOnLoop() = 0;
  // On the loop: whether no read or write of it is pending any more (their callbacks ran).
  virtual bool Ended() const = 0;
  // The loop is going (its work is destroyed already): lets go of all that belongs to it, so
  // that an owner that drops the connection later touches nothing of the loop.
  virtual void Detach() = 0;
};

// One event loop of a server, as handles outside the server's life see it: `io` is null once
// the server has let go of the loop, and posting then drops the work.
struct LoopState {
  std::mutex mu;
  asio::io_context* io = nullptr;  // written under mu; read on the loop itself without it
  std::unordered_map<Endable*, std::weak_ptr<Endable>> endables;  // guarded by mu

  // Runs fn on the loop; false (fn dropped) once the loop has stopped or is gone.
  template <typename F>
  bool Post(F&& fn) {
    std::lock_guard l(mu);
    if (!io || io->stopped()) return false;
    asio::post(*io, std::forward<F>(fn));
    return true;
  }
  void Add(Endable* e, std::weak_ptr<Endable> w) {
    std::lock_guard l(mu);
    endables.emplace(e, std::move(w));
  }
  void Remove(Endable* e) {
    std::lock_guard l(mu);
    endables.erase(e);
  }
  bool Alive() {
    std::lock_guard l(mu);
    return io && !io->stopped();
  }
  // On the loop: ends every connection still registered.
  void EndAll() {
    for (auto& e : Live()) e->EndOnLoop();
  }
  // On the loop: whether every connection ended since EndAll has seen its callbacks run.
  bool AllEnded() {
    for (auto& e : Live())
      if (!e->Ended()) return false;
    return true;
  }
  // Once the loop's work is destroyed, before the loop is.
  void DetachAll() {
    for (auto& e : Live()) e->Detach();
  }

 private:
  std::vector<std::shared_ptr<Endable>> Live() {
    std::vector<std::shared_ptr<Endable>> live;
    std::lock_guard l(mu);
    for (auto& [p, w] : endables)
      if (auto e = w.lock()) live.push_back(std::move(e));
    return live;
  }
};

// The loop whose thread this is (null on every other thread).
inline thread_local LoopState* tl_loop = nullptr;

struct Exchange {
  tcp::socket* socket = nullptr;            // owned by the connection; taken by an upgrade
  http::request<http::string_body> raw;     // the request as parsed (its body moved out)
  asio::io_context* io = nullptr;           // the connection's event loop (one thread)
  std::shared_ptr<LoopState> loop;          // the same loop, for handles that outlive it
  // True while the chain runs on the I/O thread: HandOff() then leaves the rest of the chain
  // (`deferred`) for the server to run on a pool.
  bool can_hand_off = false;
  std::shared_ptr<const Handler> deferred;
  // The body of a streaming route while its handler runs; null otherwise.
  BodySource* source = nullptr;
};

}  // namespace web::detail
