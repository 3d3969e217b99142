// A transport that answers every call with the fuzzer's input: a status from its first byte,
// the rest as the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "aws/client.hpp"

namespace aws::fuzz {

class AnswerTransport : public Transport {
 public:
  AnswerTransport(const uint8_t* data, size_t size) {
    static constexpr long kStatuses[] = {200, 200, 200, 400, 403, 404, 500, 503};
    status_ = size ? kStatuses[data[0] % 8] : 200;
    if (size) body_.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  base::Result<HttpResponse> Send(const HttpRequest&) override {
    HttpResponse r;
    r.status = status_;
    r.body = body_;
    return {std::move(r), {}};
  }
  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  long status_ = 200;
  std::string body_;
};

// A client configuration on that transport: no pauses, two attempts, short listings.
inline ClientConfig Config(std::shared_ptr<Transport> t) {
  ClientConfig c;
  c.credentials = {"AKID", "secret", ""};
  c.region = "eu-central-1";
  c.endpoint_url = "http://127.0.0.1:9";
  c.transport = std::move(t);
  c.retry.max_attempts = 2;
  c.retry.sleep = [](std::chrono::milliseconds) {};
  c.list = {8, 1 << 20};
  return c;
}

}  // namespace aws::fuzz
