// Outbound HTTP through libcurl: one new handle per call (nothing shared between calls), with
// time limits on every call.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace peer {

// The client certificate and the only trusted roots of a mutual-TLS call.
struct ClientTLS {
  std::string certificate;  // PEM: the client certificate, then the roots it trusts
  std::string private_key;  // PEM: the key of the client certificate
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  const ClientTLS* tls = nullptr;  // nullptr: the system's roots, no client certificate
  long timeout_seconds = 60;          // whole call (0: none, see stall_seconds)
  long connect_timeout_seconds = 20;
  // With timeout_seconds 0: the call gives up when fewer than one byte a second arrives for
  // this long (long downloads).
  long stall_seconds = 60;
  // When set, the answer body goes here instead of into HttpAnswer::body; false stops the call.
  std::function<bool(const char*, size_t)> sink;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Makes the call; a transport failure (no connection, TLS refused, time-out) is the error.
base::Result<HttpAnswer> Do(const HttpCall& call);

// Loads the certificate chain and the key and checks that they belong together, so that a
// broken pair is seen before any call.
base::Error CheckClientTLS(const ClientTLS& tls);

}  // namespace peer
