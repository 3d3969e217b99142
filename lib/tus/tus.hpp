// A tus 1.0.0 resumable-upload server: core protocol, creation, creation-with-upload,
// creation-defer-length, termination and concatenation, on a file store (one data file per
// upload plus its JSON information file "<id>.info"). Downloads are not served.
//
// The protocol works on its own small request/response records so that it can be driven by
// any HTTP server; tus_web.hpp binds it to lib/web.
#pragma once

#include "base/base64.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tus {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, by case-insensitive name; nullopt when absent.
std::optional<std::string> FindHeader(const Headers& h, std::string_view name);

// What the store knows of one upload. JSON keys are the field names.
struct FileInfo {
  std::string ID;
  int64_t Size = 0;
  bool SizeIsDeferred = false;
  int64_t Offset = 0;
  std::map<std::string, std::string> MetaData;
  bool IsPartial = false;
  bool IsFinal = false;
  std::vector<std::string> PartialUploads;  // IDs, for a final upload
  std::map<std::string, std::string> Storage;  // "Type", "Path", "InfoPath"

  std::string ToJson() const;
  static std::optional<FileInfo> FromJson(std::string_view text);
};

// The request that triggered a hook.
struct HookRequest {
  std::string Method;
  std::string URI;
  std::string RemoteAddr;
  Headers Header;
};

struct HookEvent {
  FileInfo Upload;  // ID is empty in the pre-create hook: the upload does not exist yet
  HookRequest HTTPRequest;
};

// A hook's refusal: answered with Status (500 when 0) and the text plus a line break.
struct HookError {
  int Status = 0;
  std::string Message;
};

using Hook = std::function<std::optional<HookError>(const HookEvent&)>;

// Pull reader of a request body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes into buf: the count, 0 at the end of the body, -1 when the body could not be
  // read to its end (the client went away).
  virtual long Read(char* buf, size_t n) = 0;
};

// A body that is already in memory.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  long Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The data file and information file of every upload, in one folder.
class FileStore {
 public:
  explicit FileStore(std::string dir);

  const std::string& Dir() const { return dir_; }
  std::string DataPath(const std::string& id) const;
  std::string InfoPath(const std::string& id) const;

  // Gives info a new ID and its Storage entries, creates the empty data file and writes the
  // information file. Returns an error text, empty on success.
  std::string NewUpload(FileInfo& info);
  // The upload's information with Offset taken from the data file; nullopt when either file is
  // missing or unreadable.
  std::optional<FileInfo> GetUpload(const std::string& id) const;
  // Rewrites the information file whole (a reader sees the old or the new content).
  std::string WriteInfo(const FileInfo& info) const;
  // Appends at most `limit` bytes of the body to the data file. `written` gets what was stored,
  // `more` is set when the body held bytes beyond the limit, `readFailed` when it broke off.
  std::string WriteChunk(const FileInfo& info, BodyReader& body, int64_t limit, int64_t& written,
                         bool& more, bool& readFailed) const;
  // The data of the partial uploads, in order, become the data of `final`.
  std::string ConcatUploads(const FileInfo& final, const std::vector<FileInfo>& partials) const;
  // Removes both files; false when the upload does not exist.
  bool Terminate(const std::string& id) const;
  // When the upload's data last changed (its creation or its last write), in seconds since
  // the epoch; 0 when it does not exist.
  int64_t LastWrite(const std::string& id) const;
  // Removes every unfinished upload (one whose length is deferred or not reached, and every
  // partial upload) whose data last changed before `before` (seconds since the epoch). Returns
  // how many were removed.
  size_t RemoveExpired(int64_t before) const;
  // Removes every finished upload (see Finished) whose data last changed before `before`, and
  // returns what the store knew of each. Where a pre-finish hook takes each finished upload
  // over and removes it on every way out, one that is still here when the server starts is an
  // upload whose finish a stop of the server cut short.
  std::vector<FileInfo> RemoveFinished(std::chrono::system_clock::time_point before) const;

  // An ID of the form this store hands out (32 lower-case hexadecimal digits).
  static bool ValidID(std::string_view id);

 private:
  std::string dir_;
};

struct Config {
  std::string BasePath;  // as it appears in upload URLs, with its trailing slash
  int64_t MaxSize = 0;   // largest upload in bytes; 0 for no limit
  std::shared_ptr<FileStore> Store;
  Hook PreUploadCreateCallback;
  Hook PreFinishResponseCallback;
  // X-Forwarded-Host/-Proto and Forwarded name the host of an upload's URL when set, and only
  // for requests whose peer is one of TrustedProxies (addresses, IPv4 or IPv6): from anyone
  // else they would let a client point the URL, and the next request with its credentials,
  // elsewhere. Empty: no peer is trusted.
  bool RespectForwardedHeaders = true;
  std::vector<std::string> TrustedProxies;
  bool DisableTermination = false;
  // An unfinished upload expires this many seconds after its last write (0: never): it is
  // answered 410 from then on, and FileStore::RemoveExpired removes it.
  int64_t ExpirySeconds = 0;
};

// One request, as the protocol sees it.
struct Request {
  std::string Method;
  std::string Path;        // the request path with the base path stripped: "" or the upload ID
  std::string URI;         // the request target as received, for the hooks
  std::string RemoteAddr;
  Headers Header;
  BodyReader* Body = nullptr;  // nullptr: no body
};

struct Response {
  int Status = 200;
  Headers Header;
  std::string Body;
};

class Handler {
 public:
  explicit Handler(Config cfg);
  Response Serve(const Request& r) const;
  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
  Response options(const Request& r) const;
  Response create(const Request& r) const;
  Response head(const Request& r) const;
  Response patch(const Request& r) const;
  Response terminate(const Request& r) const;
  Response writeAndFinish(const Request& r, FileInfo& info, Response res) const;
  std::string uploadURL(const Request& r, const std::string& id) const;
  // The expiry of an unfinished upload (seconds since the epoch); 0 when it does not expire.
  int64_t expiresAt(const FileInfo& info) const;
  void setExpires(Response& res, const FileInfo& info) const;
  bool expired(const FileInfo& info) const;
};

// Protocol helpers, exposed for tests.

// Parses Upload-Metadata ("key base64,key2 base64,key3"). nullopt on a malformed header: an
// empty or non-ASCII key, a key with blanks or commas, a value that is no padded base64, a
// doubled key.
std::optional<std::map<std::string, std::string>> ParseMetadata(std::string_view header);
std::string SerializeMetadata(const std::map<std::string, std::string>& meta);
// A non-negative decimal below 2^63, digits only.
std::optional<int64_t> ParseLength(std::string_view text);
// Base64 (standard alphabet, padded) both ways; decoding fails on anything else.
using base::Base64Decode;
using base::Base64Encode;
// Host and protocol for the URL of a new upload: Host, then X-Forwarded-Host and
// X-Forwarded-Proto, then Forwarded (host=, proto=) when `forwarded` is set. Values that are
// no host name or no http/https are ignored.
std::pair<std::string, std::string> HostAndProto(const Headers& h, bool forwarded);
// Upload-Concat: "partial", or "final;" and the URLs or paths of the parts, separated by blanks
// (each must name an ID of the store under `basePath`). nullopt when malformed.
struct Concat {
  bool Partial = false;
  std::vector<std::string> Parts;  // a final upload's parts, in order
};
std::optional<Concat> ParseConcat(std::string_view header, const std::string& basePath);
// Whether the peer of a request ("ip:port", "[ip]:port" or a bare address; IPv4-mapped IPv6
// counts as IPv4) is one of `proxies`.
bool PeerIsTrusted(std::string_view remoteAddr, const std::vector<std::string>& proxies);
// Whether an upload counts as finished for expiry: its whole length is there, and it is no
// part waiting to be concatenated.
bool Finished(const FileInfo& info);
// A time (seconds since the epoch) as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(int64_t t);

}  // namespace tus
