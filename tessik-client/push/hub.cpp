#include "push/hub.hpp"

#include <algorithm>
#include <chrono>

#include "push/message.hpp"
#include "tessiklog/tessiklog.hpp"

namespace push {

struct Hub::Sub {
  std::shared_ptr<web::WebSocket> ws;
  std::string address;
  std::string version;
  bool fresh = true;
  bool gone = false;    // under mu_
  size_t pending = 0;   // bytes handed to the socket and not yet sent; under mu_
};

std::string ClientAddress(const std::string& remote) {
  std::string a;
  if (!remote.empty() && remote.front() == '[') {
    size_t close = remote.find(']');
    a = close == std::string::npos ? remote : remote.substr(1, close - 1);
  } else {
    a = remote.substr(0, remote.rfind(':'));
  }
  // An IPv4 client of a dual-stack listener is the same client as over IPv4.
  constexpr std::string_view kMapped = "::ffff:";
  if (a.size() > kMapped.size() && a.compare(0, kMapped.size(), kMapped) == 0 &&
      a.find('.') != std::string::npos)
    a.erase(0, kMapped.size());
  return a;
}

Hub::Hub(Limits limits, Check check) : limits_(limits), check_(std::move(check)) {
  thread_ = std::thread([this] { Run(); });
}

Hub::~Hub() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  for (auto& s : subs_) s->ws->AsyncClose(1001);
}

int Hub::Reserve(const std::string& remote) {
  const std::string a = ClientAddress(remote);
  std::lock_guard l(mu_);
  if (total_ >= limits_.max_total) return 503;
  size_t& n = per_address_[a];
  if (n >= limits_.max_per_address) return 429;
  ++n;
  ++total_;
  return 0;
}

void Hub::Release(const std::string& remote) {
  const std::string a = ClientAddress(remote);
  std::lock_guard l(mu_);
  auto it = per_address_.find(a);
  if (it == per_address_.end()) return;
  if (--it->second == 0) per_address_.erase(it);
  --total_;
}

void Hub::Add(std::shared_ptr<web::WebSocket> ws, const std::string& remote, std::string version) {
  auto s = std::make_shared<Sub>();
  s->ws = std::move(ws);
  s->address = remote;
  s->version = std::move(version);
  {
    std::lock_guard l(mu_);
    subs_.push_back(s);
    fresh_ = true;
    tessiklog::Info("websocket: ", remote, " connected, ", subs_.size(), " open");
  }
  cv_.notify_all();
  // Nothing is expected from the client, but its close must be seen and answered; reading holds
  // no thread.
  std::weak_ptr<Sub> weak = s;
  s->ws->StartReading([](web::WebSocket::Message&) {}, [this, weak] {
    if (auto sub = weak.lock()) Drop(sub, 0, "");
  });
}

// Ends a socket once: its slot is given back, and unless the client closed it, the close is
// sent (a client that does not read has its connection cut after a second).
void Hub::Drop(const std::shared_ptr<Sub>& s, uint16_t code, const std::string& why) {
  {
    std::lock_guard l(mu_);
    if (s->gone) return;
    s->gone = true;
    subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
    const std::string a = ClientAddress(s->address);
    if (auto it = per_address_.find(a); it != per_address_.end() && --it->second == 0) per_address_.erase(it);
    --total_;
    tessiklog::Info("websocket: ", s->address, " ended, ", subs_.size(), " open");
  }
  if (code != 0) s->ws->AsyncCloseWithin(1000, code, why);
}

void Hub::Push(std::vector<std::shared_ptr<Sub>> targets) {
  // One check per installed version among the targets.
  std::map<std::string, std::vector<std::shared_ptr<Sub>>> by_version;
  for (auto& s : targets) by_version[s->version].push_back(s);
  for (auto& [version, subs] : by_version) {
    auto [list, err] = check_(version);
    if (err) {
      tessiklog::Error("Error retrieving messages: ", err.Text());
      for (auto& s : subs) Drop(s, 1011, "the messages could not be retrieved");
      continue;
    }
    auto msg = CreateWebsocketMessage("onGetMessages", list);
    if (!msg) continue;
    tessiklog::Info("Send Websocket to UI.");
    for (auto& s : subs) {
      bool slow = false;
      {
        std::lock_guard l(mu_);
        if (s->gone) continue;
        // One message is always let through; more queue only while the client takes them.
        slow = s->pending > 0 && s->pending + msg->size() > limits_.max_pending_bytes;
        if (!slow) s->pending += msg->size();
      }
      if (slow) {
        tessiklog::Warn("websocket: ", s->address, " does not read its messages; it is dropped");
        Drop(s, 1008, "the client does not read");
        continue;
      }
      std::weak_ptr<Sub> weak = s;
      const size_t n = msg->size();
      s->ws->AsyncWrite(*msg, true, [this, weak, n](bool ok) {
        auto sub = weak.lock();
        if (!sub) return;
        {
          std::lock_guard l(mu_);
          sub->pending -= n;
        }
        if (!ok) {
          tessiklog::Error("websocket: the write failed");
          Drop(sub, 0, "");
        }
      });
    }
  }
}

void Hub::Run() {
  using clock = std::chrono::steady_clock;
  const auto interval = std::chrono::seconds(limits_.interval_seconds > 0 ? limits_.interval_seconds : 1);
  auto next = clock::now() + interval;
  std::unique_lock l(mu_);
  while (!stop_) {
    cv_.wait_until(l, next, [&] { return stop_ || fresh_; });
    if (stop_) break;
    std::vector<std::shared_ptr<Sub>> targets;
    const bool tick = clock::now() >= next;
    for (auto& s : subs_)
      if (tick || s->fresh) {
        s->fresh = false;
        targets.push_back(s);
      }
    fresh_ = false;
    if (tick) next = clock::now() + interval;
    l.unlock();
    if (!targets.empty()) Push(std::move(targets));
    l.lock();
  }
}

}  // namespace push
