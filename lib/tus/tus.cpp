// The tus 1.0.0 protocol on the file store.
#include "tus.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <set>

namespace tus {
namespace {

// Answers the requests of the tus upload protocol by turning headers into checked values and
// calling the file store. Serve checks the protocol version, picks the handler by path and method,
// and adds the headers shared by all answers. Uploads begin in create and grow through patch; both
// pass their body to writeAndFinish, which stores it and runs the finish hook. The handler methods
// are const and keep no upload state between requests: head, patch and the checks on parts load it
// from the store each time.
constexpr const char* kVersion = "1.0.0";
constexpr const char* kExtensions =
    "creation,creation-with-upload,termination,concatenation,creation-defer-length";
// The same list with "expiration" added; options sends it only when an expiry time is configured.
constexpr const char* kExtensionsExpiring =
    "creation,creation-with-upload,termination,concatenation,creation-defer-length,expiration";
// Must stay lowercase, since the request's Content-Type is lowercased before it is compared with
// this.
constexpr const char* kOctetStream = "application/offset+octet-stream";
constexpr const char* kAllowMethods = "POST, HEAD, PATCH, OPTIONS, DELETE";
constexpr const char* kAllowHeaders =
    "Authorization, Origin, X-Requested-With, X-Request-ID, X-HTTP-Method-Override, Content-Type, "
    "Upload-Length, Upload-Offset, Tus-Resumable, Upload-Metadata, Upload-Defer-Length, Upload-Concat";
constexpr const char* kExposeHeaders =
    "Upload-Offset, Location, Upload-Length, Tus-Version, Tus-Resumable, Tus-Max-Size, Tus-Extension, "
    "Upload-Metadata, Upload-Defer-Length, Upload-Concat, Upload-Expires";

// An address as 16 bytes, IPv4 as IPv4-mapped IPv6; nullopt for anything else.
std::optional<std::array<unsigned char, 16>> addressKey(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 63) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise; 63 characters and
  // the terminator just fill the buffer.
  char z[64];
  text.copy(z, text.size());
  z[text.size()] = 0;
  std::array<unsigned char, 16> k{};
  unsigned char v4[4];
  if (::inet_pton(AF_INET, z, v4) == 1) {
    k[10] = k[11] = 0xff;
    std::copy(v4, v4 + 4, k.begin() + 12);
    return k;
  }
  if (::inet_pton(AF_INET6, z, k.data()) == 1) return k;
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which bytes above 0x7f would give
  // where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Response fail(int status, std::string text) {
  Response r;
  r.Status = status;
  r.Header.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.Body = std::move(text) + "\n";
  return r;
}

// A hook that sets no status (0) is answered as 500.
Response hookFailure(const HookError& e) { return fail(e.Status ? e.Status : 500, e.Message); }

// A host[:port] as it may stand in a URL: no blanks, no slashes, nothing that ends the authority.
bool plausibleHost(std::string_view h) {
  if (h.empty() || h.size() > 255) return false;
  for (char c : h) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_'))
      return false;
  }
  return true;
}

HookRequest hookRequest(const Request& r) { return HookRequest{r.Method, r.URI, r.RemoteAddr, r.Header}; }

// The upload ID named by a URL or path in an Upload-Concat header.
std::optional<std::string> idFromURL(std::string_view url, const std::string& base) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    auto slash = url.find('/', scheme + 3);
    // A URL with a host but no path becomes empty and so fails the ID check below.
    url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  }
  auto q = url.find_first_of("?#");
  if (q != std::string_view::npos) url = url.substr(0, q);
  if (url.substr(0, base.size()) == base) url.remove_prefix(base.size());
  if (!FileStore::ValidID(url)) return std::nullopt;
  return std::string(url);
}

void setLengthHeaders(Response& res, const FileInfo& info) {
  if (info.SizeIsDeferred)
    res.Header.emplace_back("Upload-Defer-Length", "1");
  else
    res.Header.emplace_back("Upload-Length", std::to_string(info.Size));
}

}  // namespace

// Names match regardless of case, and the first match wins when a header is repeated.
std::optional<std::string> FindHeader(const Headers& h, std::string_view name) {
  std::string want = lower(name);
  for (const auto& [k, v] : h)
    if (lower(k) == want) return v;
  return std::nullopt;
}

// Takes plain digits only, so signs, blanks and an empty text fail. The largest int64_t has 19
// digits; a 19-digit number above it, such as 9999999999999999999, is caught by from_chars as out
// of range.
std::optional<int64_t> ParseLength(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// Reads comma-separated pairs of a key and an optional Base64 value. "name aGk=" gives name the
// value "hi". A blank header is an empty map, but one bad pair, an empty pair or a repeated key
// rejects the whole header.
std::optional<std::map<std::string, std::string>> ParseMetadata(std::string_view header) {
  std::map<std::string, std::string> out;
  if (trim(header).empty()) return out;
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    std::string_view pair = trim(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // One past the end stops the loop. After a trailing comma start equals the size instead, so
    // one more round runs, finds an empty pair and rejects the header.
    start = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
    if (pair.empty()) return std::nullopt;
    size_t sp = pair.find(' ');
    std::string_view key = pair.substr(0, sp);
    std::string_view value = sp == std::string_view::npos ? std::string_view{} : trim(pair.substr(sp + 1));
    if (key.empty() || value.find(' ') != std::string_view::npos) return std::nullopt;
    for (char c : key) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f) return std::nullopt;
    }
    auto decoded = Base64Decode(value);
    if (!decoded) return std::nullopt;
    // emplace does not overwrite, so its false result reveals a repeated key.
    if (!out.emplace(std::string(key), std::move(*decoded)).second) return std::nullopt;
  }
  return out;
}

// Keys come out in the map's sorted order, not the client's. A key with an empty value is written
// alone, without a blank after it.
std::string SerializeMetadata(const std::map<std::string, std::string>& meta) {
  std::string out;
  for (const auto& [k, v] : meta) {
    if (!out.empty()) out += ',';
    out += k;
    if (!v.empty()) out += ' ' + Base64Encode(v);
  }
  return out;
}

// Later sources override earlier ones: Host, then the X-Forwarded pair, then Forwarded. Each value
// is taken only if it is plausible, otherwise the one found before stays, so the result is always
// a usable host and either http or https. Unless forwarded is set, just the Host header counts and
// the protocol is http.
std::pair<std::string, std::string> HostAndProto(const Headers& h, bool forwarded) {
  std::string host = FindHeader(h, "Host").value_or("");
  if (!plausibleHost(host)) host = "localhost";
  std::string proto = "http";
  if (!forwarded) return {host, proto};
  if (auto v = FindHeader(h, "X-Forwarded-Host")) {
    // A chain of proxies lists several hosts; the first is the one the client used.
    std::string first(trim(std::string_view(*v).substr(0, v->find(','))));
    if (plausibleHost(first)) host = first;
  }
  if (auto v = FindHeader(h, "X-Forwarded-Proto")) {
    std::string p = lower(trim(std::string_view(*v).substr(0, v->find(','))));
    if (p == "http" || p == "https") proto = p;
  }
  if (auto v = FindHeader(h, "Forwarded")) {
    // Only the first element (the client's side); pairs are separated by ';'.
    std::string_view first = std::string_view(*v).substr(0, v->find(','));
    size_t pos = 0;
    // For proto=https;host="a.example:8080" the first round sets the protocol, the second strips
    // the quotes and sets the host. Parts without '=' and names other than these two are skipped.
    while (pos <= first.size()) {
      size_t semi = first.find(';', pos);
      std::string_view kv = trim(first.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
      pos = semi == std::string_view::npos ? first.size() + 1 : semi + 1;
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string k = lower(trim(kv.substr(0, eq)));
      std::string_view val = trim(kv.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if (k == "host" && plausibleHost(val)) host = std::string(val);
      if (k == "proto") {
        std::string p = lower(val);
        if (p == "http" || p == "https") proto = p;
      }
    }
  }
  return {host, proto};
}

// Yields either Partial with no parts, or at least one part with Partial unset. The parts keep the
// header's order, which becomes the order of their bytes, and a URL may be listed twice. One URL
// without a valid ID rejects the whole list.
std::optional<Concat> ParseConcat(std::string_view header, const std::string& basePath) {
  std::string_view c = trim(header);
  Concat out;
  if (c == "partial") {
    out.Partial = true;
    return out;
  }
  if (c.substr(0, 6) != "final;") return std::nullopt;
  std::string_view list = trim(c.substr(6));
  size_t pos = 0;
  while (pos < list.size()) {
    size_t sp = list.find(' ', pos);
    std::string_view url = list.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos);
    pos = sp == std::string_view::npos ? list.size() : sp + 1;
    // Several blanks in a row give empty pieces, which are skipped.
    if (url.empty()) continue;
    auto id = idFromURL(url, basePath);
    if (!id) return std::nullopt;
    out.Parts.push_back(std::move(*id));
  }
  if (out.Parts.empty()) return std::nullopt;
  return out;
}

// Compares parsed addresses, not text, so different spellings of one address match. A peer that
// cannot be parsed is not trusted, and list entries that cannot be parsed match nothing.
bool PeerIsTrusted(std::string_view remoteAddr, const std::vector<std::string>& proxies) {
  if (proxies.empty()) return false;
  // "ip:port" or "[ip]:port": the address is what comes before the last colon (an IPv6 address
  // followed by a port could be read whole as another address); else a bare address.
  std::optional<std::array<unsigned char, 16>> peer;
  if (size_t colon = remoteAddr.rfind(':'); colon != std::string_view::npos) peer = addressKey(remoteAddr.substr(0, colon));
  // Reached when the cut left no address: for a bare "::1" the text before the last colon is ":",
  // so the whole is tried.
  if (!peer) peer = addressKey(remoteAddr);
  if (!peer) return false;
  for (const auto& p : proxies)
    if (auto k = addressKey(trim(p)); k && *k == *peer) return true;
  return false;
}

// Formats seconds since 1970 as an HTTP date in GMT; 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The
// names come from fixed tables because strftime would follow the locale.
std::string HttpDate(int64_t t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t tt = static_cast<time_t>(t);
  struct tm g {};
  gmtime_r(&tt, &g);
  char buf[40];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday, kMonths[g.tm_mon],
           g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

Handler::Handler(Config cfg) : cfg_(std::move(cfg)) {
  // The closing slash comes first, so an empty path becomes "/" and front() below has a character
  // to read. "files" ends up as "/files/", the form that idFromURL strips and uploadURL joins with
  // an ID.
  if (cfg_.BasePath.empty() || cfg_.BasePath.back() != '/') cfg_.BasePath += '/';
  if (cfg_.BasePath.front() != '/') cfg_.BasePath = "/" + cfg_.BasePath;
}

// Forwarded headers shape the URL only if the setting is on and the direct peer is a listed proxy;
// otherwise a client could choose the host itself.
std::string Handler::uploadURL(const Request& r, const std::string& id) const {
  bool forwarded = cfg_.RespectForwardedHeaders && PeerIsTrusted(r.RemoteAddr, cfg_.TrustedProxies);
  auto [host, proto] = HostAndProto(r.Header, forwarded);
  return proto + "://" + host + cfg_.BasePath + id;
}

Response Handler::Serve(const Request& r) const {
  // The method is taken as it came: methods are case-sensitive, and the server's checks
  // (maintenance among them) judge this same text. A client that can send only some methods
  // names another in "X-HTTP-Method-Override", which the router applies before those checks.
  Response res;
  bool isOptions = r.Method == "OPTIONS";
  // OPTIONS is exempt, since a client uses it to learn which version is spoken. Every other
  // request is turned away before it reaches the store, and is told the supported version.
  if (!isOptions && FindHeader(r.Header, "Tus-Resumable").value_or("") != kVersion) {
    res = fail(412, "unsupported version");
    res.Header.emplace_back("Tus-Version", kVersion);
  } else if (isOptions) {
    res = options(r);
  } else if (r.Path.empty()) {
    res = r.Method == "POST" ? create(r) : fail(405, "method not allowed");
  } else if (r.Path.find('/') != std::string::npos || !FileStore::ValidID(r.Path)) {
    // From here on r.Path is a valid ID, so the handlers below use it without a check of their
    // own.
    res = fail(404, "upload not found");
  } else if (r.Method == "HEAD") {
    res = head(r);
  } else if (r.Method == "PATCH") {
    res = patch(r);
  } else if (r.Method == "DELETE" && !cfg_.DisableTermination) {
    res = terminate(r);
  } else {
    res = fail(405, "method not allowed");  // GET: downloads are not served
  }
  if (res.Status == 405) res.Header.emplace_back("Allow", r.Path.empty() ? "POST, OPTIONS" : "HEAD, PATCH, DELETE, OPTIONS");

  // Added after the dispatch so that errors carry these headers too; without them a browser would
  // hide the answer from a page of another origin.
  res.Header.emplace_back("Tus-Resumable", kVersion);
  if (auto origin = FindHeader(r.Header, "Origin"); origin && !origin->empty()) {
    res.Header.emplace_back("Access-Control-Allow-Origin", *origin);
    res.Header.emplace_back("Vary", "Origin");
    if (isOptions) {
      res.Header.emplace_back("Access-Control-Allow-Methods", kAllowMethods);
      res.Header.emplace_back("Access-Control-Allow-Headers", kAllowHeaders);
      res.Header.emplace_back("Access-Control-Max-Age", "86400");
    } else {
      res.Header.emplace_back("Access-Control-Expose-Headers", kExposeHeaders);
    }
  }
  return res;
}

Response Handler::options(const Request&) const {
  Response res;
  res.Status = 204;
  res.Header.emplace_back("Tus-Version", kVersion);
  res.Header.emplace_back("Tus-Extension", cfg_.ExpirySeconds > 0 ? kExtensionsExpiring : kExtensions);
  if (cfg_.MaxSize > 0) res.Header.emplace_back("Tus-Max-Size", std::to_string(cfg_.MaxSize));
  return res;
}

// The time runs from the last write to the data file, so each stored chunk moves it on: a write at
// 1000 with 3600 seconds allowed gives 4600. The result is 0 when there is no expiry, the upload
// is finished or its data file is missing.
int64_t Handler::expiresAt(const FileInfo& info) const {
  if (cfg_.ExpirySeconds <= 0 || Finished(info)) return 0;
  int64_t at = cfg_.Store->LastWrite(info.ID);
  return at ? at + cfg_.ExpirySeconds : 0;
}

void Handler::setExpires(Response& res, const FileInfo& info) const {
  if (int64_t at = expiresAt(info)) res.Header.emplace_back("Upload-Expires", HttpDate(at));
}

// Checks everything before it touches the store: first Upload-Concat, which decides whether a
// length is allowed, then length, size limit, metadata and the create hook. A refusal up to there
// leaves nothing on disk.
Response Handler::create(const Request& r) const {
  FileInfo info;
  auto lengthH = FindHeader(r.Header, "Upload-Length");
  auto deferH = FindHeader(r.Header, "Upload-Defer-Length");
  auto concatH = FindHeader(r.Header, "Upload-Concat");
  std::vector<FileInfo> partials;

  if (concatH) {
    auto c = ParseConcat(*concatH, cfg_.BasePath);
    if (!c) return fail(400, "invalid Upload-Concat header");
    info.IsPartial = c->Partial;
    info.IsFinal = !c->Partial;
    info.PartialUploads = std::move(c->Parts);
  }

  if (info.IsFinal) {
    if (lengthH || deferH) return fail(400, "a final upload takes its length from its parts");
    int64_t total = 0;
    for (const auto& id : info.PartialUploads) {
      auto p = cfg_.Store->GetUpload(id);
      if (!p) return fail(404, "partial upload not found");
      if (expired(*p)) return fail(410, "partial upload expired");
      if (!p->IsPartial) return fail(400, "upload is not a partial upload");
      // A part must be complete, because its declared size is added to the total: parts of 30 and
      // 70 bytes make a final upload of 100.
      if (p->SizeIsDeferred || p->Offset != p->Size) return fail(400, "one of the partial uploads is not finished");
      total += p->Size;
      partials.push_back(std::move(*p));
    }
    info.Size = total;
  } else if (lengthH && deferH) {
    return fail(400, "Upload-Length and Upload-Defer-Length are exclusive");
  } else if (lengthH) {
    auto n = ParseLength(trim(*lengthH));
    if (!n) return fail(400, "invalid Upload-Length header");
    info.Size = *n;
  } else if (deferH) {
    if (trim(*deferH) != "1") return fail(400, "invalid Upload-Defer-Length header");
    info.SizeIsDeferred = true;
  } else {
    return fail(400, "missing Upload-Length header");
  }
  // Applies to the sum of the parts as well. A deferred length is not known yet and is checked in
  // patch, with writeAndFinish limiting the bytes until then.
  if (cfg_.MaxSize > 0 && info.Size > cfg_.MaxSize) return fail(413, "maximum size exceeded");

  if (auto m = FindHeader(r.Header, "Upload-Metadata")) {
    auto meta = ParseMetadata(*m);
    if (!meta) return fail(400, "invalid Upload-Metadata header");
    info.MetaData = std::move(*meta);
  }

  if (cfg_.PreUploadCreateCallback) {
    // The upload has no ID yet at this point; NewUpload assigns it below.
    if (auto e = cfg_.PreUploadCreateCallback(HookEvent{info, hookRequest(r)})) return hookFailure(*e);
  }

  // Must come before the Location header, which needs the new ID.
  if (std::string err = cfg_.Store->NewUpload(info); !err.empty()) return fail(500, "could not create upload");

  Response res;
  res.Status = 201;
  res.Header.emplace_back("Location", uploadURL(r, info.ID));

  if (info.IsFinal) {
    if (std::string err = cfg_.Store->ConcatUploads(info, partials); !err.empty()) {
      // Removes the half-filled upload, whose ID the client never learns.
      cfg_.Store->Terminate(info.ID);
      return fail(500, "could not concatenate uploads");
    }
    // NewUpload stored the offset as 0, so the description is written again with the full size.
    info.Offset = info.Size;
    cfg_.Store->WriteInfo(info);
    res.Header.emplace_back("Upload-Offset", std::to_string(info.Offset));
    if (cfg_.PreFinishResponseCallback) {
      if (auto e = cfg_.PreFinishResponseCallback(HookEvent{info, hookRequest(r)})) return hookFailure(*e);
    }
    return res;
  }

  // Without this content type the body is ignored and only the upload is created, as the client
  // has not marked it as upload data.
  bool withData = r.Body && lower(trim(FindHeader(r.Header, "Content-Type").value_or(""))) == kOctetStream;
  if (withData) return writeAndFinish(r, info, std::move(res));

  res.Header.emplace_back("Upload-Offset", "0");
  setExpires(res, info);
  // An upload of size 0 is complete at once and needs no PATCH, so its finish hook has to run
  // here.
  if (!info.SizeIsDeferred && info.Size == 0 && !info.IsPartial && cfg_.PreFinishResponseCallback) {
    if (auto e = cfg_.PreFinishResponseCallback(HookEvent{info, hookRequest(r)})) return hookFailure(*e);
  }
  return res;
}

// Stores the body at the upload's offset, answers the new offset, and runs the pre-finish hook
// when the upload is complete.
Response Handler::writeAndFinish(const Request& r, FileInfo& info, Response res) const {
  int64_t limit;
  if (!info.SizeIsDeferred)
    limit = info.Size - info.Offset;
  else
    limit = cfg_.MaxSize > 0 ? cfg_.MaxSize - info.Offset : INT64_MAX - info.Offset;
  if (auto cl = FindHeader(r.Header, "Content-Length")) {
    auto n = ParseLength(trim(*cl));
    // A missing or unreadable Content-Length is let through, as WriteChunk enforces the limit on
    // the bytes themselves.
    if (n && *n > limit) return fail(413, "upload exceeds its length");
  }
  int64_t written = 0;
  bool more = false, broke = false;
  std::string err = r.Body ? cfg_.Store->WriteChunk(info, *r.Body, limit, written, more, broke) : "";
  // Done before the errors are answered, so bytes that arrived ahead of a broken connection count
  // and the client can resume after them.
  info.Offset += written;
  if (written > 0) cfg_.Store->WriteInfo(info);
  if (!err.empty()) return fail(500, "could not store upload data");
  if (broke) return fail(500, "request body broke off");
  if (more) return fail(413, "upload exceeds its length");

  res.Header.emplace_back("Upload-Offset", std::to_string(info.Offset));
  setExpires(res, info);
  // Partial uploads skip the hook; it runs once their final upload is put together in create. If
  // the hook refuses, its error replaces the answer but the stored bytes remain.
  if (!info.SizeIsDeferred && info.Offset == info.Size && !info.IsPartial && cfg_.PreFinishResponseCallback) {
    if (auto e = cfg_.PreFinishResponseCallback(HookEvent{info, hookRequest(r)})) return hookFailure(*e);
  }
  return res;
}

bool Handler::expired(const FileInfo& info) const {
  int64_t at = expiresAt(info);
  // At the exact second the upload already counts as expired. A time of 0 means no expiry and
  // gives false.
  return at && at <= static_cast<int64_t>(::time(nullptr));
}

Response Handler::head(const Request& r) const {
  auto info = cfg_.Store->GetUpload(r.Path);
  if (!info) return fail(404, "upload not found");
  if (expired(*info)) return fail(410, "upload expired");
  Response res;
  res.Status = 200;
  // A cached answer could give a client an old offset to resume from.
  res.Header.emplace_back("Cache-Control", "no-store");
  setExpires(res, *info);
  res.Header.emplace_back("Upload-Offset", std::to_string(info->Offset));
  setLengthHeaders(res, *info);
  if (!info->MetaData.empty()) res.Header.emplace_back("Upload-Metadata", SerializeMetadata(info->MetaData));
  if (info->IsPartial) res.Header.emplace_back("Upload-Concat", "partial");
  if (info->IsFinal) {
    std::string v = "final;";
    // Rebuilds the form ParseConcat reads, for example "final;/files/<id> /files/<id>", with a
    // blank before each part but the first.
    for (size_t i = 0; i < info->PartialUploads.size(); ++i) v += (i ? " " : "") + cfg_.BasePath + info->PartialUploads[i];
    res.Header.emplace_back("Upload-Concat", v);
  }
  return res;
}

// The checks run from the request alone to the stored upload, and bytes are written only after all
// have passed. An Upload-Length may settle a deferred size once; later it may only repeat the
// known value.
Response Handler::patch(const Request& r) const {
  if (lower(trim(FindHeader(r.Header, "Content-Type").value_or(""))) != kOctetStream)
    return fail(415, "Content-Type must be " + std::string(kOctetStream));
  auto offH = FindHeader(r.Header, "Upload-Offset");
  auto offset = offH ? ParseLength(trim(*offH)) : std::nullopt;
  if (!offset) return fail(400, "missing or invalid Upload-Offset header");
  auto info = cfg_.Store->GetUpload(r.Path);
  if (!info) return fail(404, "upload not found");
  if (expired(*info)) return fail(410, "upload expired");
  if (info->IsFinal) return fail(403, "a final upload cannot be changed");
  // Data is appended at the end of the file, so a chunk meant for another offset would land in the
  // wrong place.
  if (*offset != info->Offset) return fail(409, "mismatched offset");

  if (auto lenH = FindHeader(r.Header, "Upload-Length")) {
    auto n = ParseLength(trim(*lenH));
    if (!n) return fail(400, "invalid Upload-Length header");
    if (info->SizeIsDeferred) {
      // The size may equal the offset: with 50 bytes stored, a length of 50 completes the upload
      // even without a body, while 40 is refused.
      if (*n < info->Offset) return fail(400, "Upload-Length is below the offset");
      if (cfg_.MaxSize > 0 && *n > cfg_.MaxSize) return fail(413, "maximum size exceeded");
      info->Size = *n;
      info->SizeIsDeferred = false;
      // Stored before the body is read, so the length survives if the connection breaks during the
      // data.
      if (std::string err = cfg_.Store->WriteInfo(*info); !err.empty()) return fail(500, "could not store upload length");
    } else if (*n != info->Size) {
      return fail(400, "Upload-Length cannot be changed");
    }
  }

  Response res;
  res.Status = 204;
  return writeAndFinish(r, *info, std::move(res));
}

// Works on expired and finished uploads too, as it does not load the upload first. 404 means that
// neither of its two files could be removed.
Response Handler::terminate(const Request& r) const {
  if (!cfg_.Store->Terminate(r.Path)) return fail(404, "upload not found");
  Response res;
  res.Status = 204;
  return res;
}

}  // namespace tus
