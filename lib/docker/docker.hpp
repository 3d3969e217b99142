// A Docker Engine API client of its own: plain HTTP/1.1 over the daemon's unix socket, or over
// TCP with TLS when a certificate folder or verification is asked for, as the docker command
// line reads its DOCKER_HOST, DOCKER_CERT_PATH, DOCKER_TLS_VERIFY and DOCKER_API_VERSION. The
// API version is negotiated with the daemon (the lower of the daemon's and ours) unless one is
// fixed.
//
//   auto [s, err] = docker::ParseSettings("unix:///run/podman.sock", "", "", "");
//   docker::Client c(s);
//   auto [id, err2] = c.ContainerCreate({.Image = "alpine", .Cmd = {"true"}});
//
// Every call is bounded: a call's own time-out, else Settings::CallTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace docker {

// The newest API version this client speaks; a newer daemon is spoken to in this one.
inline constexpr const char* kMaxAPIVersion = "1.43";
// The version assumed when a daemon does not name its own (as the docker command line does).
inline constexpr const char* kFallbackAPIVersion = "1.24";
// The daemon's address when none is given.
inline constexpr const char* kDefaultHost = "unix:///var/run/docker.sock";

struct Settings {
  std::string SocketPath;  // set for a unix socket
  std::string BaseURL;     // "http://docker" for a socket, "http(s)://host:port" for TCP
  bool TLS = false;
  bool TLSVerify = false;
  std::string CAFile, CertFile, KeyFile;  // from the certificate folder, when one is given
  std::string APIVersion;                 // fixed version, without "v"; empty: negotiated
  std::chrono::milliseconds ConnectTimeout{10'000};
  std::chrono::milliseconds CallTimeout{120'000};
  // The longest answer body a call reads; a longer one, declared or sent, ends the call unread.
  size_t MaxAnswerBytes = size_t{64} << 20;
};

// The settings from the four values the docker command line takes from its environment:
// the host ("unix:///path", "tcp://host:port"; empty: kDefaultHost), the certificate folder
// (ca.pem, cert.pem, key.pem), the verification switch (any non-empty value verifies the
// daemon's certificate) and a fixed API version ("1.41" or "v1.41"; empty: negotiated). A
// certificate folder or the switch turns TLS on for TCP. A host of another scheme, or a version
// that is not two numbers, is an error.
base::Result<Settings> ParseSettings(const std::string& host, const std::string& certPath,
                                     const std::string& tlsVerify, const std::string& apiVersion);

// Whether version a is older than b ("1.41" < "1.43" < "1.100").
bool VersionLess(const std::string& a, const std::string& b);

// A failure the daemon answered: its status and its message.
struct DaemonError : base::ErrorDetail {
  long HTTPStatus = 0;
  std::string Message;
  std::string Text() const override { return "Error response from daemon: " + Message; }
};

// A call that did not get an answer in time.
struct TimedOut : base::ErrorDetail {
  std::string What;
  std::string Text() const override { return What; }
};

// An answer longer than Settings::MaxAnswerBytes: the call fails unread.
struct AnswerTooLarge : base::ErrorDetail {
  std::string What;
  std::string Text() const override { return What; }
};

struct ImageSummary {
  std::string ID;  // "sha256:" and the hex digest, as the daemon names it
  std::vector<std::string> RepoTags;
};

struct ContainerConfig {
  std::string Image;
  std::vector<std::string> Cmd;
  std::string WorkingDir;
  std::string NetworkMode;          // "host", say; empty: the daemon's default
  std::vector<std::string> Binds;   // "source:target" or "source:target:ro"
  std::map<std::string, std::string> Labels;  // found again with ContainerList
};

struct ContainerSummary {
  std::string ID;
  std::string State;  // "created", "running", "exited", ...
  std::map<std::string, std::string> Labels;
};

struct WaitResult {
  int64_t StatusCode = -1;
  std::string Error;  // the daemon's message about the wait itself, when it gave one
};

// The image list of an /images/json answer; the error when it is no JSON array.
base::Result<std::vector<ImageSummary>> DecodeImageList(std::string_view body);

// A log or attach stream without a terminal, its frames (one byte of stream 0-2, three zero
// bytes, the length in four bytes big-endian, then the bytes) joined in order; a stream that is
// not framed so throughout is raw output and comes back as it stands.
std::string Demultiplex(std::string_view stream);

class Client {
 public:
  // A client that reaches no daemon (the value of a failed New).
  Client() = default;
  // Makes a client. It reaches the daemon only with its first call, which first asks the
  // daemon for its version unless the settings fix one. One client serves one thread.
  explicit Client(Settings s) : s_(std::move(s)), version_(s_.APIVersion) {}

  // Settles the API version now (the first call does it otherwise).
  base::Error Negotiate() const;
  // The API version the calls use; empty until settled.
  const std::string& Version() const { return version_; }

  // Top-level images (all=false) or every image, unfiltered.
  base::Result<std::vector<ImageSummary>> ImageList(bool all = false) const;
  // Creates a container (named by the daemon) and returns its ID.
  base::Result<std::string> ContainerCreate(const ContainerConfig& cfg) const;
  // Every container, running or not, that carries all the labels given.
  base::Result<std::vector<ContainerSummary>> ContainerList(const std::map<std::string, std::string>& labels) const;
  base::Error ContainerStart(const std::string& id) const;
  // Waits until the container meets the condition ("not-running", "next-exit", "removed"), at
  // most `timeout`; a wait that runs out fails with a TimedOut detail.
  base::Result<WaitResult> ContainerWait(const std::string& id, const std::string& condition,
                                         std::chrono::milliseconds timeout) const;
  // The container's standard output and error so far, interleaved as written.
  base::Result<std::string> ContainerLogs(const std::string& id) const;
  // Sends a signal ("KILL", "TERM") to a running container.
  base::Error ContainerKill(const std::string& id, const std::string& signal = "KILL") const;
  // Removes a container; force also removes a running one.
  base::Error ContainerRemove(const std::string& id, bool force = false) const;

  struct Reply {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string Header(const std::string& name) const;
  };
  // One exchange at a path under the version prefix ("/containers/json"); unversioned when
  // `versioned` is false ("/_ping"). Fails only when no answer came.
  base::Result<Reply> Call(const std::string& method, const std::string& path, const std::string& body = "",
                           bool versioned = true,
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

 private:
  Settings s_;
  mutable std::string version_;
};

}  // namespace docker
