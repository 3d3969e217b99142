#include "models/clusters/cluster_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "app/jobs.hpp"
#include "models/clusters/clusters.hpp"
#include "db/clusters/info.hpp"
#include "models/clusters/info.hpp"
#include "app/mode.hpp"
#include "mycrypto/mycrypto.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "peer/cluster_locks.hpp"
#include "proc/process.hpp"

namespace models {

namespace {

// Every edit of the authorized-keys file: an addition and a removal at the same time would
// otherwise lose one of them, since the removal writes back the text it read.
std::mutex& authorizedKeysMutex() {
  static std::mutex mu;
  return mu;
}

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

base::Result<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, base::Error(os::SystemError("open", path, errno))};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {{}, base::Error(os::SystemError("read", path, errno))};
  return {ss.str(), {}};
}

// The last line as a line reader sees it: the text after the last line break, or the line
// before a final line break; empty for an empty file.
std::string_view lastLine(std::string_view text) {
  if (text.empty()) return {};
  if (text.back() == '\n') text.remove_suffix(1);
  auto nl = text.rfind('\n');
  return withoutCR(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

base::Error writeFileWithMode(const std::string& path, const std::string& content, mode_t mode) {
  os::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.fd < 0) return base::Error(os::SystemError("open", path, errno));
  // A file that was there already gets the mode too: a key file must not stay readable to others.
  if (::fchmod(fd.fd, mode) != 0) return base::Error(os::SystemError("chmod", path, errno));
  return os::WriteAll(fd.fd, content.data(), content.size(), path);
}

// Replaces the file's content as one step (a new file renamed over the old one, with the old
// one's mode), so that a failure half-way leaves the old content rather than a cut file. A
// symbolic link is followed: the file it names is replaced, the link stays.
base::Error replaceFile(const std::string& path, const std::string& content) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return base::Error(os::SystemError("open", path, errno));
  std::string target(real);
  std::free(real);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return base::Error(os::SystemError("stat", target, errno));
  std::string tmp = target + ".XXXXXX";
  os::Fd fd(::mkstemp(tmp.data()));
  if (fd.fd < 0) return base::Error(os::SystemError("create", tmp, errno));
  base::Error err;
  if (::fchmod(fd.fd, st.st_mode & 07777) != 0) err = base::Error(os::SystemError("chmod", tmp, errno));
  if (!err) err = os::WriteAll(fd.fd, content.data(), content.size(), tmp);
  if (!err && ::fsync(fd.fd) != 0) err = base::Error(os::SystemError("sync", tmp, errno));
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = base::Error(os::SystemError("rename", target, errno));
  if (err) ::unlink(tmp.c_str());
  return err;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

std::string scriptPath(const confs::Configuration& conf, const char* name) {
  return conf.ScriptsPath + "/" + name;
}

}  // namespace

std::string ClusterKeyPairName(uint32_t clusterID) {
  return "id_rsa_recipes_cluster_id_" + std::to_string(clusterID);
}
std::string ClusterPrivateKeyPath(const confs::Configuration& conf, uint32_t clusterID) {
  return conf.HomeFolder + "/.ssh/" + ClusterKeyPairName(clusterID);
}
std::string ClusterPublicKeyPath(const confs::Configuration& conf, uint32_t clusterID) {
  return ClusterPrivateKeyPath(conf, clusterID) + ".pub";
}

base::Result<bool> findInFile(const uxlog::RequestLog& log, const std::string& path, std::string_view text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    base::Error err(os::SystemError("open", path, errno));
    log.Error(err);
    return {false, err};
  }
  std::string line;
  while (std::getline(in, line)) {
    if (withoutCR(line) == text) return {true, {}};
  }
  return {false, {}};
}

base::Result<AuthorizedKeyAdd> addPublicKeyToAuthorizedKeys(app::Context& ctx, const std::string& key) {
  const std::string& path = ctx.Conf().AuthorizedKeysFile;
  if (base::Error err = PublicKeyLineError(key)) {
    ctx.Log().Error(err);
    return {{}, err};
  }
  std::lock_guard<std::mutex> lock(authorizedKeysMutex());
  if (os::FileExists(path)) {
    auto [found, ferr] = findInFile(ctx.Log(), path, key);
    if (found) {
      ctx.Log().Info("Public key found.", key);
      return {{}, {}};
    }
  }
  os::Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.fd < 0) {
    base::Error err(os::SystemError("open", path, errno));
    ctx.Log().Error(err);
    return {{}, err};
  }
  auto [text, rerr] = readAll(path);
  if (rerr) {
    ctx.Log().Error(rerr);
    return {{}, rerr};
  }
  std::string add;
  if (!lastLine(text).empty()) add += '\n';
  add += key;
  add += '\n';
  if (base::Error werr = os::WriteAll(fd.fd, add.data(), add.size(), path)) {
    ctx.Log().Error(werr);
    return {{}, werr};
  }
  return {{true, add}, {}};
}

base::Error takeBackPublicKey(app::Context& ctx, const std::string& key, const AuthorizedKeyAdd& add) {
  if (!add.written) return {};
  const std::string& path = ctx.Conf().AuthorizedKeysFile;
  {
    std::lock_guard<std::mutex> lock(authorizedKeysMutex());
    auto [text, rerr] = readAll(path);
    if (!rerr && text.ends_with(add.appended)) {
      if (::truncate(path.c_str(), static_cast<off_t>(text.size() - add.appended.size())) == 0) return {};
      base::Error err(os::SystemError("truncate", path, errno));
      ctx.Log().Error(err);
      return err;
    }
  }
  return removePublicKeyFromAuthorizedKeys(ctx, key);
}

base::Error removePublicKeyFromAuthorizedKeys(app::Context& ctx, const std::string& key) {
  if (key.empty()) return {};
  const std::string& path = ctx.Conf().AuthorizedKeysFile;
  std::lock_guard<std::mutex> lock(authorizedKeysMutex());
  auto [text, rerr] = readAll(path);
  if (rerr) {
    ctx.Log().Error(rerr);
    return rerr;
  }
  // Whole lines only: a key that is part of a longer line (another key, or a line with
  // options) leaves that line as it is.
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  bool removed = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (withoutCR(line) == key) {
      removed = true;
    } else {
      out.append(text, pos, end - pos);
    }
    pos = end;
  }
  if (!removed) return {};
  base::Error werr = replaceFile(path, out);
  if (werr) ctx.Log().Error(werr);
  return werr;
}

base::Error removeClusterKeyUnlessShared(app::Context& ctx, const db::Cluster& cluster) {
  if (cluster.PublicKey.empty()) return {};
  std::lock_guard<std::mutex> adds(peer::ClusterPortMutex());
  auto [sharing, err] = db::GetClustersByPublicKey(ctx.DB(), cluster.PublicKey);
  if (db::ReadFailed(err)) {
    ctx.Log().Error(err);
    ctx.Log().Error("The public key of cluster ", cluster.ID, " stays in authorized keys: its users could not be read");
    return err;
  }
  for (const auto& other : sharing) {
    if (other.ID == cluster.ID) continue;
    ctx.Log().Info("The public key of cluster ", cluster.ID, " stays in authorized keys: cluster ", other.ID,
                   " uses it too.");
    return {};
  }
  return removePublicKeyFromAuthorizedKeys(ctx, cluster.PublicKey);
}

errors::FieldError PublicKeyFieldError() {
  return {10100194, "Public Key field provided is not a valid public key.", "Public Key", ""};
}

base::Error PublicKeyLineError(std::string_view key) {
  if (IsWellFormedPublicKeyLine(key)) return {};
  return errors::NewError({PublicKeyFieldError()}, 10100105,
                         base::Error("Failed to create cluster due to validation errors."))
      .WithStatus(422);
}

base::Error CreateSSHKeyPair(app::Context& ctx, db::Cluster cluster) {
  app::LockedMode locked;
  auto [priv, gerr] = mycrypto::GeneratePrivateKey(4096);
  if (gerr) {
    ctx.Log().Error(gerr);
    return gerr;
  }
  auto [pub, perr] = mycrypto::GeneratePublicKey(priv);
  if (perr) {
    ctx.Log().Error(perr);
    return perr;
  }
  std::string pem = mycrypto::EncodePrivateKeyToPEM(priv);
  if (pem.empty()) {
    base::Error err("could not encode the private key");
    ctx.Log().Error(err);
    return err;
  }
  const std::string privPath = ClusterPrivateKeyPath(ctx.Conf(), cluster.ID);
  const std::string pubPath = ClusterPublicKeyPath(ctx.Conf(), cluster.ID);
  ctx.Log().Info("Create files : " + pubPath + ", " + privPath);
  if (base::Error err = os::CreateIfNotExists(ctx.Conf().HomeFolder + "/.ssh", 0700)) {
    ctx.Log().Error(err);
    return err;
  }
  if (base::Error err = writeFileWithMode(privPath, pem, 0600)) {
    ctx.Log().Error(err);
    return err;
  }
  if (base::Error err = writeFileWithMode(pubPath, pub, 0600)) {
    ctx.Log().Error(err);
    return err;
  }
  cluster.SSHKeyPairName = ClusterKeyPairName(cluster.ID);
  // Only the pair's name: the rest of the copy may be older than the row. The name marks the add
  // as finished (a row without it is removed at the next start), so a failed write fails here.
  if (base::Error err = db::updateFields(ctx.DB(), cluster, "clusters", {"SSHKeyPairName"})) {
    ctx.Log().Error(err);
    return err;
  }
  return {};
}

void RemoveSSHKeyPairFiles(app::Context& ctx, uint32_t clusterID) {
  const std::string privPath = ClusterPrivateKeyPath(ctx.Conf(), clusterID);
  const std::string pubPath = ClusterPublicKeyPath(ctx.Conf(), clusterID);
  ctx.Log().Debug("rm", pubPath, privPath);
  for (const auto& p : {privPath, pubPath}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) ctx.Log().Error(os::SystemError("remove", p, errno));
  }
}

void exposeClusterAccess(app::Context& ctx, db::Cluster cluster) {
  app::LockedMode locked;
  const auto& conf = ctx.Conf();
  const std::string tunnel = std::to_string(cluster.Port);
  std::vector<std::string> argv = {"nohup", scriptPath(conf, "expose_cluster.sh"), tunnel,
                                   std::to_string(cluster.Port + conf.ClusterExposePortOffset),
                                   conf.ClusterWebConfTemplateFile};
  ctx.Log().Debug(joined(argv));
  auto res = os::RunCommand(argv);
  if (res.err) {
    ctx.Log().Error(res.err);
    CreateClusterAlarmEntry(ctx.DB(), res.err.Text(), "Failure", "Failed to expose cluster.", cluster.ID);
    return;
  }
  auto [domain, derr] = db::GetInfoValueByName(ctx.DB(), std::string(InfoNameDomain));
  if (derr) {
    ctx.Log().Debug("JORV has no domain. Error: ", derr);
    return;
  }
  argv = {"nohup", scriptPath(conf, "secure_expose_cluster.sh"), tunnel,
          std::to_string(cluster.Port + conf.ClusterSecureExposePortOffset), domain.Value,
          conf.ClusterWebConfTemplateFile};
  ctx.Log().Debug(joined(argv));
  res = os::RunCommand(argv);
  if (res.err) {
    ctx.Log().Error(res.err);
    CreateClusterAlarmEntry(ctx.DB(), res.err.Text(), "Failure", "Failed to securely expose cluster", cluster.ID);
  }
  CreateClusterAlarmEntry(ctx.DB(), "Cluster " + cluster.Name + " is connected", "Success", "Cluster is added",
                          cluster.ID);
}

void revokeExposeClusterAccess(app::Context& ctx, uint32_t tunnelPort) {
  pid_t pid = -1;
  {
    app::LockedMode locked;
    const auto& conf = ctx.Conf();
    std::vector<std::string> argv = {"nohup", scriptPath(conf, "revoke_expose_cluster.sh"),
                                     std::to_string(tunnelPort),
                                     std::to_string(tunnelPort + conf.ClusterExposePortOffset),
                                     std::to_string(tunnelPort + conf.ClusterSecureExposePortOffset)};
    ctx.Log().Debug(joined(argv));
    auto child = proc::Spawn(argv);
    if (child.err) {
      ctx.Log().Error(child.err);
      return;
    }
    pid = child.value;
  }
  // The outcome is not looked at; the process is only reaped, outside the Locked mode.
  proc::Reap(pid);
}


void StartExposeClusterAccess(const app::Context& ctx, const db::Cluster& cluster) {
  bool started = app::StartJob(ctx, [cluster](app::Context& job, std::stop_token) { exposeClusterAccess(job, cluster); });
  if (!started) ctx.Log().Error("Could not start the exposure of cluster ", cluster.ID, ": the job pool is full");
}

void StartRevokeExposeClusterAccess(const app::Context& ctx, uint32_t tunnelPort) {
  bool started = app::StartJob(ctx, [tunnelPort](app::Context& job, std::stop_token) { revokeExposeClusterAccess(job, tunnelPort); });
  if (!started) ctx.Log().Error("Could not start the revocation of tunnel port ", tunnelPort, ": the job pool is full");
}

}  // namespace models
