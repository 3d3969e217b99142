// A private MariaDB server for tests: its own data folder under the temporary folder, its own
// socket, TCP on 127.0.0.1 at a free port. One server per test process (Shared()), stopped and
// removed at exit.
//
//   auto& srv = sql::testing::MariaDBServer::Shared();   // fails the test when it cannot start
//   srv.ResetDatabase("jorv2");
//   sql::DB db;  db.Open(srv.Options("jorv2"));
#pragma once

#include <string>
#include <sys/types.h>

#include "sql/sql.hpp"

namespace sql::testing {

class MariaDBServer {
 public:
  // The server of this process, started on first use. Aborts the process with a message when
  // the server cannot be started (tests cannot run without it).
  static MariaDBServer& Shared();

  MariaDBServer() = default;
  ~MariaDBServer();
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

  // Before Start: flush the log at every commit (--innodb-flush-log-at-trx-commit=1, fsync),
  // MariaDB's durable default, instead of the tests' fast settings; for benchmarks whose
  // figures depend on what a commit costs.
  void SetDurable(bool durable) { durable_ = durable; }

  // Makes the data folder (from a once-installed template) and starts the server.
  bool Start(std::string* err);
  // Stops the server (the data folder stays until destruction).
  void Stop();
  // Stop and start again on the same port and data: a database restart.
  bool Restart(std::string* err);
  bool running() const { return pid_ > 0; }

  unsigned port() const { return port_; }
  const std::string& socket() const { return socket_; }
  const std::string& datadir() const { return datadir_; }

  // TCP to 127.0.0.1:port as the test user "jorv" (password kPassword), which has every right.
  static constexpr const char* kUser = "jorv";
  static constexpr const char* kPassword = "jorv-test-pw";
  sql::Options Options(const std::string& database) const;
  // The same as root over the socket.
  sql::Options RootOptions(const std::string& database = "") const;

  // Drops and creates a database (utf8mb4). Returns false with *err on failure.
  bool ResetDatabase(const std::string& name, std::string* err = nullptr);
  // Runs one statement as root (for setting up fixtures: users, old-style tables ...).
  bool RootExec(const std::string& stmt, std::string* err = nullptr);

 private:
  bool Launch(std::string* err);
  bool WaitReady(std::string* err);

  std::string base_;
  std::string datadir_;
  std::string socket_;
  std::string log_;
  unsigned port_ = 0;
  pid_t pid_ = -1;
  bool durable_ = false;
};

}  // namespace sql::testing
