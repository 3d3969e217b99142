/*
 * Performs one HTTP request with libcurl and hands back status and body, or streams the body to
 * the caller's sink. Do sets the options, OnData receives the answer piece by piece while Perform
 * runs, and the status is read afterwards. Do does not judge that status, so callers must check it
 * themselves. CheckClientTLS loads the same kind of certificate and key files with OpenSSL,
 * without a connection.
 */
#include "peer/http.hpp"

#include <memory>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "curl/curl.hpp"

namespace peer {

namespace {

struct SinkState {
  const HttpCall* call;
  std::string* body;
};

// libcurl takes a count smaller than the length it passed as a failed write and ends the transfer,
// so a sink's false becomes 0.
size_t OnData(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<SinkState*>(user);
  size_t len = size * n;
  if (s->call->sink) return s->call->sink(p, len) ? len : 0;
  s->body->append(p, len);
  return len;
}

}  // namespace

base::Result<HttpAnswer> Do(const HttpCall& call) {
  curl::Easy c;
  if (!c) return {{}, base::Error("the HTTP client cannot be made")};
  HttpAnswer ans;
  SinkState st{&call, &ans.body};
  CURL* h = c.get();
  c.Start(call.url);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // A POST or PUT sets its body even when empty, so that a length of 0 is sent. libcurl keeps only
  // the pointer, so call.body must last until Perform returns; the explicit size lets it hold zero
  // bytes.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  for (const auto& line : call.headers) c.AddHeader(line);
  // No "Expect: 100-continue" round trip for small bodies.
  c.AddHeader("Expect:");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, call.connect_timeout_seconds);
  if (call.timeout_seconds > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT, call.timeout_seconds);
  } else {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, call.stall_seconds);
  }
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (call.tls) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, call.tls->certificate.c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY, call.tls->private_key.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    // The certificates of the file are the only roots: no system store.
    curl_easy_setopt(h, CURLOPT_CAINFO, call.tls->certificate.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  CURLcode rc = c.Perform();
  // A failed transfer drops ans with any part of the body received so far; pieces already given to
  // a sink are not taken back.
  if (rc != CURLE_OK) return {{}, base::Error(call.method + " \"" + call.url + "\": " + c.Why(rc))};
  ans.status = c.Status();
  return {std::move(ans), {}};
}

base::Error CheckClientTLS(const ClientTLS& tls) {
  // The unique_ptr frees the context on every return below.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Error("TLS cannot be set up");
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.certificate.c_str()) != 1)
    return base::Error("tls: cannot load the certificate " + tls.certificate);
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), tls.private_key.c_str(), SSL_FILETYPE_PEM) != 1)
    return base::Error("tls: cannot load the private key " + tls.private_key);
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return base::Error("tls: private key does not match public key");
  if (SSL_CTX_load_verify_locations(ctx.get(), tls.certificate.c_str(), nullptr) != 1)
    return base::Error("tls: cannot read the trusted roots of " + tls.certificate);
  return {};
}

}  // namespace peer
