#include "peer/connection.hpp"

#include "app/context.hpp"
#include "app/root.hpp"
#include "sql/sql.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "confs/confs.hpp"
#include "curl/curl.hpp"

namespace peer {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetryWait = 500ms;        // between the two attempts of a call
constexpr auto kBuildRetryWait = 1s;      // between tries to build a request
constexpr int kBuildTries = 4;
constexpr double kCacheMaxAgeMinutes = 30.0;

// A port's calls ride on the connections its handles left open: each handle keeps its own
// (they share no connection pool, see curl::Easy::ShareNames), and the handles are kept per port
// (takeClient).

using EasyPtr = std::unique_ptr<curl::Easy>;

// An answer body as it arrives, up to the configured size: a controller that sends more (an
// endless chunked list, say) ends the exchange instead of filling the server's memory.
struct BodySink {
  std::string* body = nullptr;
  size_t limit = 0;
  bool tooLarge = false;
};

size_t collectBody(char* p, size_t size, size_t n, void* ud) {
  auto* sink = static_cast<BodySink*>(ud);
  const size_t len = size * n;
  if (len > sink->limit - std::min(sink->limit, sink->body->size())) {
    sink->tooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body->append(p, len);
  return len;
}

size_t collectHeader(char* p, size_t size, size_t n, void* ud) {
  auto* h = static_cast<HeaderList*>(ud);
  std::string_view line(p, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    h->clear();  // a new header block (after an interim answer)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  h->emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

// An HTTP client of one attempt: its own in-memory cookie store, its own connections and the
// whole-exchange time-out. Its handle comes from the port's idle ones when there is one and
// goes back there when the attempt is over (see takeClient).
struct Client {
  EasyPtr curl;
  uint64_t port = 0;
};

// Options every attempt starts from; a reused handle is reset to them, with no cookie left.
void baseOptions(curl::Easy& e) {
  e.ShareNames();
  e.UseOwnCookies();
  long timeout = app::RootConf().QuenlorCallsTimeoutSecs > 0 ? static_cast<long>(app::RootConf().QuenlorCallsTimeoutSecs) : 0L;
  curl_easy_setopt(e.get(), CURLOPT_TIMEOUT, timeout);
}

struct Exchange {
  CURLcode code = CURLE_OK;
  std::string error;
  bool sentSomething = false;  // bytes of the request left this process
  bool tooLarge = false;       // the answer passed the size limit
  Response res;
};

// Sends one request with the client. `extra` are headers beyond the request's own.
Exchange send(Client& cl, const std::string& method, const std::string& url, const std::optional<std::string>& body,
              const HeaderList& headers) {
  curl::Easy& e = *cl.curl;
  CURL* c = e.get();
  Exchange ex;
  e.Start(url);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The client's handle served the login before: nothing of that request may stay, least of
  // all its body (the credentials) on a call that has none of its own.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || body) {
    if (body || method == "POST" || method == "PUT" || method == "PATCH") {
      const std::string& b = body ? *body : std::string();
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, b.c_str());
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A request that changes something on the cluster never rides on a pooled connection: curl
  // silently repeats a request whose reused connection died before the answer, and a second
  // POST would duplicate the object on the cluster.
  bool changing = method != "GET" && method != "HEAD";
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, changing ? 1L : 0L);

  // "Name;" is how curl sends a header with an empty value ("Name:" would remove it).
  for (const auto& [k, v] : headers) e.AddHeader(v.empty() ? k + ";" : k + ": " + v);
  // No header of curl's own: the body goes as it is, without a form content type or Expect.
  e.AddHeader("Content-Type:");
  e.AddHeader("Expect:");
  BodySink sink{&ex.res.Body, AnswerSizeLimit()};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // A declared length beyond the limit is refused before the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex.res.Header);

  ex.code = e.Perform();
  long sent = 0;
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
  ex.sentSomething = sent > 0;
  if ((ex.code == CURLE_WRITE_ERROR && sink.tooLarge) || ex.code == CURLE_FILESIZE_EXCEEDED) {
    ex.tooLarge = true;
    ex.error = method + " \"" + url + "\": the answer is larger than " + std::to_string(sink.limit) + " bytes";
    ex.res = Response{};
  } else if (ex.code != CURLE_OK) {
    ex.error = method + " \"" + url + "\": " + e.Why(ex.code);
    ex.res = Response{};
  } else {
    ex.res.StatusCode = static_cast<int>(e.Status());
  }
  e.ClearHeaders();
  return ex;
}

// The cookies the client holds that apply to `path` on localhost (as a browser would send them).
std::vector<Cookie> cookiesFor(Client& cl, std::string_view path) {
  std::vector<Cookie> out;
  for (const curl::Cookie& ck : cl.curl->Cookies()) {
    if (ck.domain != "localhost") continue;
    const std::string& cpath = ck.path;
    bool applies = path.substr(0, cpath.size()) == cpath &&
                   (cpath.back() == '/' || path.size() == cpath.size() || path[cpath.size()] == '/');
    if (!applies) continue;
    out.push_back(Cookie{ck.name, ck.value});
  }
  return out;
}

// Gives cached cookies to the client as if the login URL had set them: sent on every call under
// "/api" of that port.
void setCachedCookies(Client& cl, const std::vector<Cookie>& cookies) {
  for (const auto& ck : cookies) {
    cl.curl->AddCookie(curl::Cookie{.domain = "localhost", .path = "/api", .name = ck.Name, .value = ck.Value});
  }
}

// ---- the cache files and the per-port state ----

int64_t nowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}


// When a port's cache file was last seen: a file replaced, rewritten or removed since differs
// in one of these.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtimeNano = 0;
  int64_t ctimeNano = 0;
  bool operator==(const FileStamp&) const = default;
};

int64_t nanoOf(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

FileStamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, nanoOf(st.st_mtim), nanoOf(st.st_ctim)};
}

// What the connector keeps of one port between calls: the session as its file held it when
// last read or written, and the HTTP handles that are not in use.
struct PortState {
  std::mutex mu;  // the file, the copy and the handles
  bool known = false;          // `jar` and `stamp` describe the file as last seen
  std::optional<Jar> jar;      // its decoded content (none: missing or undecodable)
  FileStamp stamp;
  int64_t seenAtNano = 0;      // when (wall clock) it was last read or written
  std::vector<EasyPtr> idle;
};
constexpr size_t kMaxIdleHandles = 16;

// The map lives as long as the process (it is never destroyed), so that a background job still
// calling a controller while the process exits does not lock freed memory.
PortState& portState(uint64_t port) {
  static auto* mapMu = new std::mutex;
  static auto* ports = new std::map<uint64_t, std::unique_ptr<PortState>>;
  std::lock_guard<std::mutex> g(*mapMu);
  auto& p = (*ports)[port];
  if (!p) p = std::make_unique<PortState>();
  return *p;
}

std::optional<Client> takeClient(uint64_t port) {
  PortState& ps = portState(port);
  EasyPtr c;
  {
    std::lock_guard<std::mutex> g(ps.mu);
    if (!ps.idle.empty()) {
      c = std::move(ps.idle.back());
      ps.idle.pop_back();
    }
  }
  if (c) {
    c->Reset();
  } else {
    c = std::make_unique<curl::Easy>();
    if (!*c) return std::nullopt;
  }
  baseOptions(*c);
  return Client{std::move(c), port};
}

void giveBack(Client& cl) {
  if (!cl.curl) return;
  PortState& ps = portState(cl.port);
  std::lock_guard<std::mutex> g(ps.mu);
  if (ps.idle.size() < kMaxIdleHandles) ps.idle.push_back(std::move(cl.curl));
}

// Hands the attempt's client back on every way out.
struct ClientReturn {
  std::optional<Client>& cl;
  ~ClientReturn() {
    if (cl) giveBack(*cl);
  }
};

bool writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Replaces the port's cache file whole (a reader sees the old or the new file); the file holds a
// session, so only this user may read it. "" or the failure's text.
std::string writeCacheFile(uint64_t port, const Jar& jar) {
  const std::string content = EncodeJar(jar);
  std::string path = CacheFileName(port);
  std::string tmp = path + ".tmp";
  PortState& ps = portState(port);
  std::lock_guard<std::mutex> g(ps.mu);
  ps.known = false;  // whatever happens below, the file is read again before it is trusted
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "open " + tmp + ": " + std::strerror(errno);
  bool ok = writeAll(fd, content);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return "write " + tmp + ": " + std::strerror(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return "rename " + tmp + ": " + std::strerror(err);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    ps.known = true;
    ps.jar = jar;
    ps.stamp = stampOf(st);
    ps.seenAtNano = nowUnixNano();
  }
  return "";
}

// A file's times move in coarse steps: a file changed in the step in which it was read may
// change again without a new time. Only a copy read clearly after the file's last change is
// trusted without reading the file again.
constexpr int64_t kTimestampSlackNano = 100 * 1000000LL;

// The session in the port's cache file, from the copy in memory while the file is the one it
// was read from, otherwise read (and kept) anew.
std::optional<Jar> cachedJar(uint64_t port) {
  const std::string path = CacheFileName(port);
  PortState& ps = portState(port);
  std::lock_guard<std::mutex> g(ps.mu);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ps.known = false;
    return std::nullopt;
  }
  if (ps.known && stampOf(st) == ps.stamp && ps.stamp.mtimeNano + kTimestampSlackNano < ps.seenAtNano &&
      ps.stamp.ctimeNano + kTimestampSlackNano < ps.seenAtNano)
    return ps.jar;
  ps.known = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const int64_t readAt = nowUnixNano();
  std::optional<Jar> jar;
  if (::fstat(fd, &st) == 0) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
    if (n == 0) {
      jar = DecodeJar(text);
      ps.known = true;
      ps.jar = jar;
      ps.stamp = stampOf(st);
      ps.seenAtNano = readAt;
    }
  }
  ::close(fd);
  return jar;
}

}  // namespace

bool HasDotSegment(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    // The segment with "%2e"/"%2E" read as dots: "." and ".." in any spelling.
    size_t dots = 0;
    bool onlyDots = !seg.empty();
    for (size_t i = 0; i < seg.size() && onlyDots;) {
      if (seg[i] == '.') {
        ++dots;
        ++i;
      } else if (seg.size() - i >= 3 && seg[i] == '%' && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
        ++dots;
        i += 3;
      } else {
        onlyDots = false;
      }
    }
    if (onlyDots && dots <= 2) return true;
    pos = end + 1;
  }
  return false;
}

size_t AnswerSizeLimit() {
  int64_t mb = app::RootConf().MaxQuenlorAnswerMB > 0 ? app::RootConf().MaxQuenlorAnswerMB : kDefaultAnswerMB;
  mb = std::min<int64_t>(mb, 1 << 20);  // no wrap-around on absurd settings
  return static_cast<size_t>(mb) << 20;
}

std::string CacheFileName(uint64_t port) { return "client" + std::to_string(port) + ".gob"; }

std::string EncodeJar(const Jar& jar) {
  nlohmann::ordered_json cookies = nlohmann::ordered_json::array();
  for (const auto& c : jar.Cookies) cookies.push_back({{"Name", c.Name}, {"Value", c.Value}});
  std::time_t secs = static_cast<std::time_t>(jar.NowUnixNano / 1000000000);
  int64_t nanos = jar.NowUnixNano % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lldZ", static_cast<long long>(nanos));
  nlohmann::ordered_json j = {{"Cookies", cookies}, {"Now", std::string(buf) + frac}};
  return j.dump();
}

std::optional<Jar> DecodeJar(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("Now") || !j["Now"].is_string()) return std::nullopt;
  Jar jar;
  if (j.contains("Cookies")) {
    if (!j["Cookies"].is_array()) return std::nullopt;
    for (const auto& c : j["Cookies"]) {
      if (!c.is_object() || !c.contains("Name") || !c["Name"].is_string() || !c.contains("Value") ||
          !c["Value"].is_string())
        return std::nullopt;
      jar.Cookies.push_back(Cookie{c["Name"].get<std::string>(), c["Value"].get<std::string>()});
    }
  }
  // "YYYY-MM-DDTHH:MM:SS[.fraction]Z"
  std::string now = j["Now"].get<std::string>();
  std::tm tm{};
  const char* rest = strptime(now.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  int64_t nanos = 0;
  if (*rest == '.') {
    ++rest;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*rest))) {
      if (digits < 9) {
        nanos = nanos * 10 + (*rest - '0');
        ++digits;
      }
      ++rest;
    }
    if (digits == 0) return std::nullopt;
    while (digits++ < 9) nanos *= 10;
  }
  if (std::string_view(rest) != "Z") return std::nullopt;
  jar.NowUnixNano = static_cast<int64_t>(timegm(&tm)) * 1000000000 + nanos;
  return jar;
}

std::string Response::GetHeader(std::string_view name) const {
  auto eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  };
  for (const auto& [k, v] : Header)
    if (eq(k, name)) return v;
  return "";
}

std::shared_ptr<QuenlorConnector> NewQuenlorConnectCtrl(const uxlog::RequestContext& ctx) {
  return std::make_shared<quenlorConnectCtrl>(ctx.GetRequestID(), ctx.GetLoggedInUser());
}

namespace {

// A method is an HTTP token.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  }
  return true;
}

std::shared_ptr<Request> buildRequest(std::string_view method, const std::string& url,
                                      const std::optional<std::string>& body) {
  if (!validMethod(method)) return nullptr;
  CURLU* u = curl_url();
  if (!u) return nullptr;
  std::unique_ptr<CURLU, void (*)(CURLU*)> owner(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  curl_url_get(u, CURLUPART_HOST, &host, 0);
  curl_url_get(u, CURLUPART_PORT, &port, 0);
  curl_url_get(u, CURLUPART_PATH, &path, 0);
  auto r = std::make_shared<Request>();
  r->Method = std::string(method);
  r->URL = url;
  r->Host = std::string(host ? host : "") + (port ? std::string(":") + port : "");
  r->Path = path ? path : "/";
  r->Body = body;
  curl_free(host);
  curl_free(port);
  curl_free(path);
  return r;
}

}  // namespace

std::shared_ptr<Request> quenlorConnectCtrl::HttpRequestRetry(std::string_view method, std::string_view path,
                                                              uint64_t port, std::optional<std::string> body) {
  uxlog::RequestLog log(RequestID, LoggedInUser);
  std::string url = "http://localhost:" + std::to_string(port) + "/" + std::string(path);
  log.Info(url);
  if (HasDotSegment(path)) {
    log.Error("Refused to call the controller at ", url, ": the path has a dot segment");
    return nullptr;
  }
  curl::Init();  // the URL parser runs before any handle may have been made
  for (int attempt = 1;; ++attempt) {
    if (auto r = buildRequest(method, url, body)) return r;
    if (attempt == kBuildTries) return nullptr;
    log.Info("retry");
    std::this_thread::sleep_for(kBuildRetryWait);
  }
}

namespace {

// Logs in at the port, or takes the cached session: a client whose cookie store holds the
// session, or the failure.
base::Result<std::optional<Client>> login(const uxlog::RequestLog& log, uint64_t port,
                                                     const std::string& requestID) {
  auto cl = takeClient(port);
  if (!cl) return {std::nullopt, base::Error("could not make an HTTP client")};
  ClientReturn back{cl};
  std::string loginURL = "http://localhost:" + std::to_string(port) + "/api/login";

  if (std::optional<Jar> jar = cachedJar(port)) {
    double ageMinutes = static_cast<double>(nowUnixNano() - jar->NowUnixNano) / 60e9;
    if (ageMinutes < kCacheMaxAgeMinutes) {
      setCachedCookies(*cl, jar->Cookies);
      return {std::exchange(cl, std::nullopt), base::Error()};
    }
  }

  if (app::RootConf().ControllerUsername.empty())
    return {std::nullopt, base::Error("The  variable CONTROLLER_USERNAME is empty")};
  if (app::RootConf().ControllerPassword.empty())
    return {std::nullopt, base::Error("The variable CONTROLLER_PASSWORD is empty")};

  nlohmann::ordered_json creds = {{"Username", app::RootConf().ControllerUsername},
                                  {"Password", app::RootConf().ControllerPassword}};
  Exchange ex = send(*cl, "POST", loginURL, creds.dump(),
                     {{"Content-Type", "application/json"}, {"Request_id", requestID}});
  if (ex.code != CURLE_OK) {
    log.Info("error url:", loginURL);
    return {std::nullopt, base::Error(ex.error)};
  }
  // The answer's status is not looked at: a refused login leaves no session cookie, and the
  // call that follows gets 401.
  Jar fresh{cookiesFor(*cl, "/api/login"), nowUnixNano()};
  if (std::string err = writeCacheFile(port, fresh); !err.empty())
    log.Error("Could not save the controller session of port ", std::to_string(port), ": ", err);
  return {std::exchange(cl, std::nullopt), base::Error()};
}

void deleteCookie(uint64_t port) {
  PortState& ps = portState(port);
  std::lock_guard<std::mutex> g(ps.mu);
  ps.known = false;
  ::unlink(CacheFileName(port).c_str());
}

bool changesState(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

Result quenlorConnectCtrl::GetResponseRetry(const std::shared_ptr<Request>& req, uint64_t port) {
  uxlog::RequestLog log(RequestID, LoggedInUser);
  if (!req) return {std::nullopt, base::Error("no request to send to the controller on port " + std::to_string(port))};
  // A pull's batched writes are committed before the wait on the controller: no row lock is
  // held across a call.
  if (auto cerr = sql::DB::Batch::CommitThisThread()) log.Error("committing before a controller call: ", cerr);
  std::optional<Response> last;
  base::Error lastErr;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto [client, err] = login(log, port, RequestID);
    if (err) return {std::nullopt, err};
    ClientReturn back{client};

    bool replaced = false;
    for (auto& [k, v] : req->Header) {
      if (k == "Request_id") {
        v = RequestID;
        replaced = true;
      }
    }
    if (!replaced) req->Header.emplace_back("Request_id", RequestID);

    Exchange ex = send(*client, req->Method, req->URL, req->Body, req->Header);
    if (ex.code == CURLE_OK) {
      last = std::move(ex.res);
      lastErr = {};
      if (last->StatusCode != 401) break;
      // A refused session: log in anew and repeat the call once, with nothing of the stale
      // session (the request ID is set again).
      deleteCookie(port);
      req->Header.clear();
      std::this_thread::sleep_for(kRetryWait);
    } else if (ex.tooLarge) {
      // The controller answered, only too much: asking again would read as much again.
      last.reset();
      lastErr = base::Error(ex.error);
      break;
    } else {
      last.reset();
      lastErr = base::Error(ex.error);
      deleteCookie(port);
      // A changing call whose bytes left for the controller may have been carried out there;
      // sending it again would do it twice.
      if (changesState(req->Method) && ex.sentSomething) break;
      std::this_thread::sleep_for(kRetryWait);
    }
  }
  log.Info("Request: " + req->Method + " " + req->Host + req->Path);
  if (last) log.Info("Response code: ", last->StatusCode);
  return {std::move(last), lastErr};
}

std::optional<errors::ErrorJson> QuenlorErrorJson(const Response& res) {
  auto e = errors::ErrorJson::FromJson(res.Body);
  if (!e) return std::nullopt;
  e->ErrorCode += kQuenlorErrorCodeOffset;
  return e;
}

void LogQuenlorError(const uxlog::RequestLog& log, const Response& res) {
  if (auto e = errors::ErrorJson::FromJson(res.Body)) {
    std::string fields;
    for (const auto& f : e->Errors)
      fields += " [" + std::to_string(f.ErrorCode) + " " + f.Field + ": " + f.Message + "]";
    log.Error("Quenlor error code: ", e->ErrorCode, " message: ", e->Message, " errors:", fields);
  }
  log.Error("Raw quenlor error: ", res.Body);
}

}  // namespace peer

// A context makes its connector here, with the connector, so that the request pipeline does not
// depend on the peer layer that is built on it.
namespace app {

peer::QuenlorConnector& Context::Controller() {
  if (!controller_) controller_ = peer::NewQuenlorConnectCtrl(*this);
  return *controller_;
}

}  // namespace app
