// The WebSocket push: every open socket gets the message list on one timer, served by one
// thread for all of them (one check per installed version and interval, whatever the number of
// sockets). The sockets are capped in all and per client address, and a client that does not
// read is dropped once its unsent messages pass a bound, so it cannot make the service hold an
// ever longer queue.
#pragma once

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "db/json.hpp"
#include "web/web.hpp"

namespace push {

struct Limits {
  size_t max_total = 256;
  size_t max_per_address = 16;
  size_t max_pending_bytes = 256 << 10;
  int64_t interval_seconds = 1;
};

class Hub {
 public:
  // `check` gives the message list for an installed version.
  using Check = std::function<base::Result<db::Json>(const std::string& version)>;
  Hub(Limits limits, Check check);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Takes a slot for a client address ("ip:port" or "ip"); 0 when taken, else the status of the
  // refusal (503: every slot is taken; 429: the address holds its share).
  int Reserve(const std::string& remote);
  // Gives back a slot that no socket took.
  void Release(const std::string& remote);
  // Serves a socket on the slot taken for `remote`: a push at once, then one every interval.
  void Add(std::shared_ptr<web::WebSocket> ws, const std::string& remote, std::string version);

 private:
  struct Sub;
  void Run();
  void Drop(const std::shared_ptr<Sub>& s, uint16_t code, const std::string& why);
  void Push(std::vector<std::shared_ptr<Sub>> targets);

  const Limits limits_;
  const Check check_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  size_t total_ = 0;
  std::map<std::string, size_t> per_address_;
  std::vector<std::shared_ptr<Sub>> subs_;
  bool fresh_ = false;  // a socket waits for its first push
  std::thread thread_;
};

// The client address of a peer's "ip:port" (the IPv6 address with or without brackets): the
// part before the port, an IPv4-mapped IPv6 address as its IPv4 address.
std::string ClientAddress(const std::string& remote);

}  // namespace push
