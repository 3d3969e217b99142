#include "peer/http.hpp"

#include <curl/curl.h>

#include <memory>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace peer {

namespace {

struct Curl {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Curl() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

struct SinkState {
  const HttpCall* call;
  std::string* body;
};

size_t OnData(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<SinkState*>(user);
  size_t len = size * n;
  if (s->call->sink) return s->call->sink(p, len) ? len : 0;
  s->body->append(p, len);
  return len;
}

}  // namespace

base::Result<HttpAnswer> Do(const HttpCall& call) {
  Curl c;
  if (!c.h) return {{}, base::Error("the HTTP client cannot be made")};
  HttpAnswer ans;
  SinkState st{&call, &ans.body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "HEAD") curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  for (const auto& h : call.headers) c.headers = curl_slist_append(c.headers, h.c_str());
  // No "Expect: 100-continue" round trip for small bodies.
  c.headers = curl_slist_append(c.headers, "Expect:");
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, call.connect_timeout_seconds);
  if (call.timeout_seconds > 0) {
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT, call.timeout_seconds);
  } else {
    curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, call.stall_seconds);
  }
  curl_easy_setopt(c.h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (call.tls) {
    curl_easy_setopt(c.h, CURLOPT_SSLCERT, call.tls->certificate.c_str());
    curl_easy_setopt(c.h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c.h, CURLOPT_SSLKEY, call.tls->private_key.c_str());
    curl_easy_setopt(c.h, CURLOPT_SSLKEYTYPE, "PEM");
    // The certificates of the file are the only roots: no system store.
    curl_easy_setopt(c.h, CURLOPT_CAINFO, call.tls->certificate.c_str());
    curl_easy_setopt(c.h, CURLOPT_CAPATH, nullptr);
  }
  CURLcode rc = curl_easy_perform(c.h);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return {{}, base::Error(call.method + " \"" + call.url + "\": " + text)};
  }
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &ans.status);
  return {std::move(ans), {}};
}

base::Error CheckClientTLS(const ClientTLS& tls) {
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
