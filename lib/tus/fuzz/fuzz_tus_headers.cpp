// The upload server's parsers of client headers: Upload-Metadata, Upload-Concat, the forwarded
// host and protocol, and the peer address the trust in them rests on. The input is split at
// line breaks into those values; whatever the parsers take must hold what they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tus/tus.hpp"

namespace {

std::vector<std::string_view> Lines(std::string_view in, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  out.push_back(in);
  out.resize(n);
  return out;
}

bool HostChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '.' || c == '-' ||
         c == ':' || c == '[' || c == ']' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = Lines(in, 6);  // metadata, concat, X-Forwarded-Host, X-Forwarded-Proto, Forwarded, peer

  if (auto meta = tus::ParseMetadata(v[0])) {
    // What it takes comes back the same through the header form.
    auto again = tus::ParseMetadata(tus::SerializeMetadata(*meta));
    if (!again || *again != *meta) std::abort();
    for (const auto& [k, val] : *meta)
      for (unsigned char c : k)
        if (c <= 0x20 || c >= 0x7f || c == ',') std::abort();
  }

  if (auto c = tus::ParseConcat(v[1], "/files/")) {
    if (c->Partial != c->Parts.empty()) std::abort();
    for (const auto& id : c->Parts)
      if (!tus::FileStore::ValidID(id)) std::abort();  // a part names nothing outside the store
  }

  tus::Headers h = {{"Host", "srv"},
                    {"X-Forwarded-Host", std::string(v[2])},
                    {"X-Forwarded-Proto", std::string(v[3])},
                    {"Forwarded", std::string(v[4])}};
  for (bool forwarded : {false, true}) {
    auto [host, proto] = tus::HostAndProto(h, forwarded);
    if (proto != "http" && proto != "https") std::abort();
    if (host.empty() || host.size() > 255) std::abort();
    for (char c : host)
      if (!HostChar(c)) std::abort();  // nothing that ends the URL's authority
    if (!forwarded && (host != "srv" || proto != "http")) std::abort();
  }

  // No peer is trusted by an empty list; any text is read without harm.
  std::string peer(v[5]);
  if (tus::PeerIsTrusted(peer, {})) std::abort();
  (void)tus::PeerIsTrusted(peer, {std::string(v[2]), "10.0.0.7", "::1"});
  return 0;
}
