/*
 * Runs a throwaway mariadbd process for tests. Start makes sure an installed template folder
 * exists, copies it into a fresh temporary folder and hands over to Launch, which picks a port,
 * spawns the server and waits until root can connect over the socket. Launch then creates the test
 * user, so that tests can come in over TCP. The methods share pid_, which is positive while a
 * child is held and -1 once it has been reaped. Folder and port outlive Stop, which is what lets
 * Restart bring back the same data.
 */
#include "sql/testing/mariadb_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace sql::testing {

namespace {

// An empty TMPDIR counts as unset; otherwise the paths built from it would start at the file
// system root.
std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

// Runs a program with an argument vector (no shell), its output appended to `log`.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  // The parent leaves here with the child's pid, or with -1 when fork failed; only the child runs
  // the rest.
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The server must not outlive a test process that crashes before it can stop it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Append mode keeps the output of earlier attempts, and lets the server's own --log-error writes
  // to the same file mix with its redirected output without overwriting it.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Reached only when execvp fails. _exit skips the exit handlers and static destructors inherited
  // from the test process, which would otherwise run a second time in the child.
  _exit(127);
}

// Gives -1 both when fork fails and when a signal ends the program, so a caller need only test for
// nonzero.
int RunWait(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = Spawn(argv, log);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binds to port 0 so that the kernel picks a free port, then reads the number back. The port is
// unreserved again after close, so another process may take it first; Launch covers that by
// retrying with a new one.
unsigned FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

const std::vector<std::string> kServerTuning = {
    "--innodb-log-file-size=4M", "--innodb-flush-method=nosync", "--innodb-doublewrite=0",
    "--innodb-buffer-pool-size=32M", "--innodb-flush-log-at-trx-commit=0"};

// A data folder installed once per machine and copied for every server: installing takes
// seconds, copying a fraction of that.
bool EnsureTemplate(std::string* tmpl, std::string* err) {
  *tmpl = TempRoot() + "/jorv-mariadb-template-1";
  // The template gets its name by a rename after a complete install, so seeing the mysql folder
  // inside is enough to skip the lock.
  if (fs::exists(*tmpl + "/mysql")) return true;
  std::string lock = TempRoot() + "/jorv-mariadb-template.lock";
  int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    *err = "cannot open " + lock;
    return false;
  }
  // Test processes started together queue here, and all but the first find the template ready at
  // the second check below.
  flock(fd, LOCK_EX);
  bool ok = true;
  if (!fs::exists(*tmpl + "/mysql")) {
    // Built beside the template, hence on the same file system, so that the rename can move it in
    // one step.
    std::string work = *tmpl + ".work." + std::to_string(getpid());
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    std::string log = work + ".log";
    // Its own temporary folder: servers installed side by side in a shared /tmp remove each
    // other's temporary tables.
    std::string tmp = work + ".tmp";
    fs::remove_all(tmp, ec);
    fs::create_directories(tmp, ec);
    std::vector<std::string> argv = {"mariadb-install-db", "--no-defaults", "--user=root",
                                     "--datadir=" + work, "--tmpdir=" + tmp,
                                     "--auth-root-authentication-method=normal",
                                     "--skip-test-db"};
    argv.insert(argv.end(), kServerTuning.begin(), kServerTuning.end());
    // On failure the log is kept, because the message points to it.
    if (RunWait(argv, log) != 0 || !fs::exists(work + "/mysql")) {
      *err = "mariadb-install-db failed; see " + log;
      ok = false;
    } else {
      // A rename cannot replace a folder that has content, so a leftover without a mysql folder
      // has to go first.
      fs::remove_all(*tmpl, ec);
      fs::rename(work, *tmpl, ec);
      if (ec) {
        *err = "cannot move the installed data folder: " + ec.message();
        ok = false;
      }
      fs::remove(log, ec);
    }
    fs::remove_all(tmp, ec);
  }
  flock(fd, LOCK_UN);
  close(fd);
  return ok;
}

}  // namespace

MariaDBServer& MariaDBServer::Shared() {
  static MariaDBServer srv;
  // Also true after a test has called Stop: the next Shared() starts the server again on the same
  // data.
  if (!srv.running()) {
    std::string err;
    if (!srv.Start(&err)) {
      std::fprintf(stderr, "cannot start the test MariaDB server: %s\n", err.c_str());
      // abort runs no static destructors, so the log that the message may name is still there to
      // read.
      std::abort();
    }
  }
  return srv;
}

MariaDBServer::~MariaDBServer() {
  // The server must be gone before its files are removed under it.
  Stop();
  if (!base_.empty()) {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
}

bool MariaDBServer::Start(std::string* err) {
  std::string tmpl;
  if (!EnsureTemplate(&tmpl, err)) return false;
  // Set once per object: a Start after Stop skips the copy and keeps the data.
  if (base_.empty()) {
    std::string pattern = TempRoot() + "/jorv-mariadb-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
      *err = "mkdtemp failed";
      return false;
    }
    base_ = buf.data();
    datadir_ = base_ + "/data";
    socket_ = base_ + "/mysqld.sock";
    log_ = base_ + "/server.log";
    std::error_code ec;
    fs::create_directories(base_ + "/tmp", ec);
    fs::copy(tmpl, datadir_, fs::copy_options::recursive, ec);
    if (ec) {
      *err = "cannot copy the data folder: " + ec.message();
      return false;
    }
  }
  return Launch(err);
}

bool MariaDBServer::Launch(std::string* err) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The first attempt keeps a port already chosen, so a restart normally stays where clients
    // expect it; later attempts assume the port may be the trouble and take another.
    if (port_ == 0 || attempt > 0) port_ = FreePort();
    std::vector<std::string> argv = {"mariadbd",
                                     "--no-defaults",
                                     "--user=root",
                                     "--datadir=" + datadir_,
                                     "--tmpdir=" + base_ + "/tmp",
                                     "--socket=" + socket_,
                                     "--pid-file=" + base_ + "/mysqld.pid",
                                     "--bind-address=127.0.0.1",
                                     "--port=" + std::to_string(port_),
                                     "--skip-name-resolve",
                                     "--max-connections=500",
                                     "--log-error=" + log_};
    argv.insert(argv.end(), kServerTuning.begin(), kServerTuning.end());
    if (durable_) {  // later options win over the tuning above
      argv.push_back("--innodb-flush-log-at-trx-commit=1");
      argv.push_back("--innodb-flush-method=fsync");
    }
    pid_ = Spawn(argv, log_);
    if (pid_ < 0) {
      *err = "fork failed";
      return false;
    }
    if (WaitReady(err)) {
      // The test user, reached over TCP like the server under test reaches its database.
      return RootExec(std::string("CREATE USER IF NOT EXISTS '") + kUser + "'@'%' IDENTIFIED BY '" +
                          kPassword + "'",
                      err) &&
             RootExec(std::string("GRANT ALL PRIVILEGES ON *.* TO '") + kUser + "'@'%'", err);
    }
    // After a timeout the child is still alive and must end before the next attempt uses the same
    // data folder. If it exited by itself, pid_ is already -1 and this does nothing.
    Stop();
  }
  return false;
}

bool MariaDBServer::WaitReady(std::string* err) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // This both notices an early exit and reaps the child. Clearing pid_ then keeps Stop from
    // signalling a pid the system may have reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *err = "mariadbd exited; see " + log_;
      return false;
    }
    sql::DB probe;
    // Open returns an error value, so a false one means connected. The probe uses root because the
    // test user may not exist yet.
    if (!probe.Open(RootOptions())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *err = "mariadbd did not answer in time; see " + log_;
  return false;
}

void MariaDBServer::Stop() {
  // Needed for more than speed: kill with -1 would signal every process the user may signal, and
  // with 0 the whole process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  // Zero means still running. After 20 seconds SIGKILL follows, and the blocking waitpid then
  // reaps the child.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

bool MariaDBServer::Restart(std::string* err) {
  Stop();
  // Launch may move to a new port when the old one fails, so fetch port() or Options() again
  // afterwards.
  return Launch(err);
}

sql::Options MariaDBServer::Options(const std::string& database) const {
  sql::Options o;
  o.user = kUser;
  o.password = kPassword;
  o.database = database;
  o.host = "127.0.0.1";
  // Copied at the time of the call; options made before Start carry port 0.
  o.port = port_;
  return o;
}

sql::Options MariaDBServer::RootOptions(const std::string& database) const {
  sql::Options o;
  o.user = "root";
  o.unix_socket = socket_;
  o.database = database;
  o.max_open = 2;
  return o;
}

bool MariaDBServer::RootExec(const std::string& stmt, std::string* err) {
  // Each statement gets its own connection, so session settings do not carry over to the next
  // call.
  sql::DB db;
  sql::Error e = db.Open(RootOptions());
  if (!e) e = db.Exec(stmt);
  if (e && err) *err = e.Text();
  return !e;
}

bool MariaDBServer::ResetDatabase(const std::string& name, std::string* err) {
  // The name goes between backticks unchanged, so it must not contain one.
  return RootExec("DROP DATABASE IF EXISTS `" + name + "`", err) &&
         RootExec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci",
                  err);
}

}  // namespace sql::testing
