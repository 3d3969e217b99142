/*
 * Turns typed calls into HTTP/1.1 requests to a Docker daemon through libcurl and decodes the JSON
 * or log stream that comes back. The client's operations go through Call, which settles the API
 * version by way of Negotiate, builds the URL, runs the transfer and hands back status, headers
 * and body; the operation then judges the status itself. The libcurl callbacks share one Exchange
 * per call, which carries the request body out and the reply in. The negotiated version stays in
 * the client for later calls, so even const methods may change it.
 */
#include "docker/docker.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "curl/curl.hpp"

namespace docker {

namespace {

using nlohmann::json;

// The state one call shares with its libcurl callbacks. It owns nothing: the reply, the body and
// the handle belong to Call or its caller and must outlive the transfer. pos counts the request
// bytes already handed out, and too_large tells a deliberate abort from a failed connection.
struct Exchange {
  Client::Reply* reply;
  const std::string* body;
  size_t pos = 0;
  CURL* curl = nullptr;
  size_t max_answer = 0;
  bool too_large = false;
};

// libcurl hands over one header line at a time, line end included. "Api-Version: 1.41\r\n" is
// stored as the pair "Api-Version" and "1.41"; the blank line that ends the headers has no colon
// and is passed over.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new response, for instance after an interim 100, so only the
    // headers of the last one are kept.
    ex->reply->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    ex->reply->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string& body = ex->reply->body;
  // Nothing is stored yet, so a declared length over the limit can end the call before any of the
  // body is kept. The length stays -1 when the daemon declares none, as with a chunked answer; the
  // check further down then does the work.
  if (body.empty()) {
    curl_off_t declared = -1;
    curl_easy_getinfo(ex->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > 0 && static_cast<unsigned long long>(declared) > ex->max_answer) {
      ex->too_large = true;
      return 0;  // aborts the transfer
    }
  }
  // The stored body never exceeds max_answer, so this subtraction cannot wrap, whereas adding len
  // to the size first might.
  if (len > ex->max_answer - body.size()) {
    ex->too_large = true;
    return 0;
  }
  body.append(data, len);
  return len;
}

// Hands out the request body piece by piece. Once pos reaches the end, len is 0, which tells
// libcurl that the upload is complete.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = std::min(size * n, ex->body->size() - ex->pos);
  std::memcpy(buf, ex->body->data() + ex->pos, len);
  ex->pos += len;
  return len;
}

// Percent-encodes a value for a path segment or a query. A slash, byte 0x2F, becomes "%2F", so an
// ID cannot add path segments. The loop variable is unsigned because isalnum and the index c >> 4
// both need a non-negative value.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The daemon's failure: its JSON message when it sent one, else the body as it stands.
base::Error Failure(const Client::Reply& r) {
  DaemonError e;
  e.HTTPStatus = r.status;
  // With exceptions turned off, a body that is not JSON gives a discarded value; is_object is then
  // false and the raw text is used.
  auto j = json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    e.Message = j["message"].get<std::string>();
  } else {
    e.Message = r.body.empty() ? "status " + std::to_string(r.status) : r.body;
    while (!e.Message.empty() && (e.Message.back() == '\n' || e.Message.back() == '\r')) e.Message.pop_back();
  }
  return e;
}

// Call reports a refusal as an ordinary reply, so its callers test the status with this before
// they trust the body.
bool Ok(long status) { return status >= 200 && status < 300; }

// "1.41" -> {1, 41}; nullopt when it is not two numbers.
std::optional<std::pair<long, long>> SplitVersion(const std::string& v) {
  auto dot = v.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == v.size()) return std::nullopt;
  // Only the first dot is exempt, so "1.2.3" fails at its second dot.
  for (size_t i = 0; i < v.size(); ++i)
    if (i != dot && !std::isdigit(static_cast<unsigned char>(v[i]))) return std::nullopt;
  // Twelve characters leave at most ten digits on either side of the dot, which a 64-bit long
  // holds, so stol does not throw.
  if (v.size() > 12) return std::nullopt;
  return std::make_pair(std::stol(v.substr(0, dot)), std::stol(v.substr(dot + 1)));
}

}  // namespace

bool VersionLess(const std::string& a, const std::string& b) {
  auto x = SplitVersion(a), y = SplitVersion(b);
  // Pairs compare number by number, so "1.9" is older than "1.41", which a text comparison would
  // reverse. Text order is used only when either side is not two numbers.
  if (!x || !y) return a < b;
  return *x < *y;
}

base::Result<Settings> ParseSettings(const std::string& host, const std::string& certPath,
                                     const std::string& tlsVerify, const std::string& apiVersion) {
  Settings s;
  std::string h = host.empty() ? kDefaultHost : host;
  if (h.starts_with("unix://")) {
    s.SocketPath = h.substr(7);
    if (s.SocketPath.empty() || s.SocketPath[0] != '/') return {{}, "Docker host " + h + " names no absolute socket path"};
    // The host name only fills the URL; the connection itself goes to SocketPath. The certificate
    // folder and the verification switch have no effect on this branch.
    s.BaseURL = "http://docker";
  } else if (h.starts_with("tcp://")) {
    std::string addr = h.substr(6);
    while (!addr.empty() && addr.back() == '/') addr.pop_back();
    // Trailing slashes are gone by now, so any of these characters would bring a path, a query, a
    // fragment or user information into the base URL.
    if (addr.empty() || addr.find_first_of("/?#@ ") != std::string::npos)
      return {{}, "Docker host " + h + " is no host:port"};
    s.TLSVerify = !tlsVerify.empty();
    // A certificate folder alone turns TLS on but leaves verification off; the switch turns both
    // on.
    s.TLS = s.TLSVerify || !certPath.empty();
    if (!certPath.empty()) {
      s.CAFile = certPath + "/ca.pem";
      s.CertFile = certPath + "/cert.pem";
      s.KeyFile = certPath + "/key.pem";
    }
    // A port-less address takes the daemon's customary port.
    bool hasPort = addr.back() != ']' && addr.find(':') != std::string::npos;
    if (!hasPort) addr += s.TLS ? ":2376" : ":2375";
    s.BaseURL = (s.TLS ? "https://" : "http://") + addr;
  } else {
    return {{}, "Docker host " + h + " is neither unix:// nor tcp://"};
  }
  std::string v = apiVersion;
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  if (!v.empty() && !SplitVersion(v)) return {{}, "Docker API version " + apiVersion + " is not of the form 1.41"};
  // An empty version makes the client negotiate one before its first versioned call.
  s.APIVersion = v;
  return {s, {}};
}

// Header names compare without regard to case, as HTTP requires. The first match wins, and an
// absent header gives the same empty string as one without a value.
std::string Client::Reply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

base::Result<Client::Reply> Client::Call(const std::string& method, const std::string& path,
                                         const std::string& body, bool versioned,
                                         std::optional<std::chrono::milliseconds> timeout) const {
  if (versioned) {
    // Negotiate calls back into Call with versioned false, which skips this branch and so ends the
    // recursion. It must come before the URL is built, since that reads version_.
    if (auto err = Negotiate()) return {{}, err};
  }
  curl::Easy curl;
  if (!curl) return {{}, "Docker client: no HTTP handle"};
  Reply reply;
  // The callbacks write through these pointers, so reply and body have to stay in place until
  // Perform returns.
  Exchange ex{&reply, &body};
  ex.max_answer = s_.MaxAnswerBytes;
  std::string url = s_.BaseURL + (versioned ? "/v" + version_ : "") + path;
  CURL* c = curl.get();
  ex.curl = c;
  curl.Start(url);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!s_.SocketPath.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, s_.SocketPath.c_str());
  if (s_.TLS) {
    // Certificate checks follow the switch alone. The value 2 makes libcurl match the certificate
    // to the host name as well as to its authority.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, s_.TLSVerify ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, s_.TLSVerify ? 2L : 0L);
    if (!s_.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s_.CAFile.c_str());
    if (!s_.CertFile.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, s_.CertFile.c_str());
    if (!s_.KeyFile.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, s_.KeyFile.c_str());
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s_.ConnectTimeout.count()));
  // This limit covers the whole exchange, connecting included, so a container wait needs a
  // time-out as long as the wait itself. libcurl reads 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.value_or(s_.CallTimeout).count()));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // An empty Expect header stops libcurl from asking for a 100 response and holding back the body
  // while it waits for one.
  curl.AddHeader("Expect:");
  if (method == "POST" || method == "PUT") {
    curl.AddHeader("Content-Type: application/json");
    // Upload mode makes libcurl fetch the body through OnRead. It would send PUT by itself; the
    // custom request set above keeps the method at POST where that was asked.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &ex);
    // The size goes out as Content-Length, and is 0 for calls such as start that have no body.
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl.Perform();
  // Tested before rc, because the abort in OnBody reaches libcurl as a write error and would
  // otherwise be reported as a failed connection.
  if (ex.too_large) {
    AnswerTooLarge big;
    big.What = "Docker Engine call " + method + " " + path + ": the answer is longer than " +
               std::to_string(s_.MaxAnswerBytes) + " bytes";
    return {{}, big};
  }
  // A type of its own lets callers tell a wait that ran out from a daemon that cannot be reached.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    TimedOut t;
    t.What = "Docker Engine call " + method + " " + path + " timed out";
    return {{}, t};
  }
  if (rc != CURLE_OK) {
    return {{}, "Cannot connect to the Docker daemon at " +
                    (s_.SocketPath.empty() ? s_.BaseURL : "unix://" + s_.SocketPath) + ": " + curl_easy_strerror(rc)};
  }
  reply.status = curl.Status();
  return {std::move(reply), {}};
}

base::Error Client::Negotiate() const {
  // A fixed version, or one settled earlier, costs no request. A failed ping leaves version_
  // empty, so the next versioned call asks again.
  if (!version_.empty()) return {};
  auto [r, err] = Call("GET", "/_ping", "", false);
  if (err) return err;
  if (!Ok(r.status)) return Failure(r);
  std::string daemon = r.Header("Api-Version");
  if (daemon.empty() || !SplitVersion(daemon)) daemon = kFallbackAPIVersion;
  // The lower version wins: a daemon at 1.41 is spoken to in 1.41, one at 1.44 in 1.43.
  version_ = VersionLess(daemon, kMaxAPIVersion) ? daemon : kMaxAPIVersion;
  return {};
}

base::Result<std::vector<ImageSummary>> DecodeImageList(std::string_view body) {
  auto j = json::parse(body, nullptr, false);
  if (!j.is_array()) return {{}, "Docker image list: the answer is no JSON array"};
  std::vector<ImageSummary> out;
  for (const auto& i : j) {
    // Odd entries do not fail the list. One that is no object is dropped, while an object without
    // a usable Id or RepoTags is kept with those fields empty.
    if (!i.is_object()) continue;
    ImageSummary s;
    if (i.contains("Id") && i["Id"].is_string()) s.ID = i["Id"].get<std::string>();
    if (i.contains("RepoTags") && i["RepoTags"].is_array())
      for (const auto& t : i["RepoTags"])
        if (t.is_string()) s.RepoTags.push_back(t.get<std::string>());
    out.push_back(std::move(s));
  }
  return {std::move(out), {}};
}

base::Result<std::vector<ImageSummary>> Client::ImageList(bool all) const {
  auto [r, err] = Call("GET", all ? "/images/json?all=1" : "/images/json");
  if (err) return {{}, err};
  if (!Ok(r.status)) return {{}, Failure(r)};
  return DecodeImageList(r.body);
}

base::Result<std::string> Client::ContainerCreate(const ContainerConfig& cfg) const {
  json host = json::object();
  if (!cfg.NetworkMode.empty()) host["NetworkMode"] = cfg.NetworkMode;
  host["Binds"] = cfg.Binds;
  // Without a terminal the daemon frames its log output by stream, which is the form Demultiplex
  // takes apart.
  json body = {{"Image", cfg.Image},       {"Cmd", cfg.Cmd},          {"Tty", false},
               {"OpenStdin", false},       {"AttachStdin", false},    {"AttachStdout", true},
               {"AttachStderr", true},     {"HostConfig", host}};
  if (!cfg.WorkingDir.empty()) body["WorkingDir"] = cfg.WorkingDir;
  if (!cfg.Labels.empty()) body["Labels"] = cfg.Labels;
  auto [r, err] = Call("POST", "/containers/create", body.dump());
  if (err) return {{}, err};
  if (!Ok(r.status)) return {{}, Failure(r)};
  auto j = json::parse(r.body, nullptr, false);
  // A success status is not enough: without a non-empty ID the caller could neither start nor
  // remove the container.
  if (!j.is_object() || !j.contains("Id") || !j["Id"].is_string() || j["Id"].get<std::string>().empty())
    return {{}, "Docker container create: the answer names no container"};
  return {j["Id"].get<std::string>(), {}};
}

base::Result<std::vector<ContainerSummary>> Client::ContainerList(
    const std::map<std::string, std::string>& labels) const {
  json filter = json::array();
  for (const auto& [k, v] : labels) filter.push_back(k + "=" + v);
  std::string path = "/containers/json?all=1";
  // The filter is JSON inside a query value, such as {"label":["test.n=1"]}, so its quotes, braces
  // and equals signs have to be escaped.
  if (!labels.empty()) path += "&filters=" + Escape(json{{"label", filter}}.dump());
  auto [r, err] = Call("GET", path);
  if (err) return {{}, err};
  if (!Ok(r.status)) return {{}, Failure(r)};
  auto j = json::parse(r.body, nullptr, false);
  if (!j.is_array()) return {{}, "Docker container list: the answer is no JSON array"};
  std::vector<ContainerSummary> out;
  for (const auto& c : j) {
    if (!c.is_object() || !c.contains("Id") || !c["Id"].is_string()) continue;
    ContainerSummary s;
    s.ID = c["Id"].get<std::string>();
    if (c.contains("State") && c["State"].is_string()) s.State = c["State"].get<std::string>();
    if (c.contains("Labels") && c["Labels"].is_object())
      for (const auto& [k, v] : c["Labels"].items())
        if (v.is_string()) s.Labels[k] = v.get<std::string>();
    // The daemon filtered already; a daemon that ignored the filter must not widen the list.
    bool all = true;
    // The count test comes first so that the index operator does not insert an empty entry for a
    // missing label. With no labels asked for, every container decoded passes.
    for (const auto& [k, v] : labels) all = all && s.Labels.count(k) && s.Labels[k] == v;
    if (all) out.push_back(std::move(s));
  }
  return {std::move(out), {}};
}

base::Error Client::ContainerStart(const std::string& id) const {
  auto [r, err] = Call("POST", "/containers/" + Escape(id) + "/start");
  if (err) return err;
  // 304: already started.
  if (!Ok(r.status) && r.status != 304) return Failure(r);
  return {};
}

base::Result<WaitResult> Client::ContainerWait(const std::string& id, const std::string& condition,
                                               std::chrono::milliseconds timeout) const {
  std::string path = "/containers/" + Escape(id) + "/wait";
  if (!condition.empty()) path += "?condition=" + Escape(condition);
  // The daemon holds its answer until the condition is met, so the caller's time-out replaces the
  // default. Running out of time ends only the request and sends the container nothing.
  auto [r, err] = Call("POST", path, "", true, timeout);
  if (err) return {{}, err};
  if (!Ok(r.status)) return {{}, Failure(r)};
  auto j = json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("StatusCode") || !j["StatusCode"].is_number_integer())
    return {{}, "Docker container wait: the answer holds no exit status"};
  WaitResult w;
  w.StatusCode = j["StatusCode"].get<int64_t>();
  if (j.contains("Error") && j["Error"].is_object() && j["Error"].contains("Message") &&
      j["Error"]["Message"].is_string())
    w.Error = j["Error"]["Message"].get<std::string>();
  return {w, {}};
}

std::string Demultiplex(std::string_view b) {
  std::string out;
  size_t i = 0;
  while (i + 8 <= b.size()) {
    unsigned char kind = b[i];
    // One header that does not fit makes the whole input raw, so frames already joined in out are
    // dropped rather than returned in part.
    if (kind > 2 || b[i + 1] || b[i + 2] || b[i + 3]) return std::string(b);
    // The header 1 0 0 0 0 0 0 4 announces four bytes, and i then moves on by 12. The unsigned
    // casts keep a byte such as 0xFF from spreading its sign into the higher bits.
    size_t len = (size_t(static_cast<unsigned char>(b[i + 4])) << 24) |
                 (size_t(static_cast<unsigned char>(b[i + 5])) << 16) |
                 (size_t(static_cast<unsigned char>(b[i + 6])) << 8) | size_t(static_cast<unsigned char>(b[i + 7]));
    // The loop condition guarantees i + 8 <= b.size(), so the subtraction cannot wrap even when
    // the announced length is huge.
    if (len > b.size() - i - 8) return std::string(b);
    out.append(b, i + 8, len);
    i += 8 + len;
  }
  // One to seven bytes are left over, too few for a header, so the input was not framed to its
  // end.
  if (i != b.size()) return std::string(b);
  return out;
}

base::Result<std::string> Client::ContainerLogs(const std::string& id) const {
  auto [r, err] = Call("GET", "/containers/" + Escape(id) + "/logs?stdout=1&stderr=1");
  if (err) return {{}, err};
  if (!Ok(r.status)) return {{}, Failure(r)};
  return {Demultiplex(r.body), {}};
}

base::Error Client::ContainerKill(const std::string& id, const std::string& signal) const {
  auto [r, err] = Call("POST", "/containers/" + Escape(id) + "/kill?signal=" + Escape(signal));
  if (err) return err;
  if (!Ok(r.status)) return Failure(r);
  return {};
}

base::Error Client::ContainerRemove(const std::string& id, bool force) const {
  auto [r, err] = Call("DELETE", "/containers/" + Escape(id) + (force ? "?force=1" : ""));
  if (err) return err;
  if (!Ok(r.status)) return Failure(r);
  return {};
}

}  // namespace docker
