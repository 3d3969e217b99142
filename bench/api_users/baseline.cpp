// Runs the users list query of GET /api/users from N threads, each on its own connection, for a
// fixed time, and prints the number of completed queries per second.
//
//   api_users_baseline <port> <user> <password> <threads> <seconds>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kQuery =
    "SELECT `id`,`created_at`,`updated_at`,`deleted_at`,`username`,`password`,`email`,`role`,"
    "`company`,`phone`,`birthday`,`token`,`is_super_admin`,`has_changed_credentials` FROM `users` "
    "WHERE `deleted_at` IS NULL ORDER BY `created_at` DESC";

struct Args {
  unsigned port;
  std::string user, password;
};

bool worker(const Args& a, std::chrono::steady_clock::time_point end, std::atomic<long>* done,
            std::atomic<long>* rows) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, "127.0.0.1", a.user.c_str(), a.password.c_str(), "jorv2", a.port, nullptr, 0)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(m));
    mysql_close(m);
    return false;
  }
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (mysql_stmt_prepare(st, kQuery, std::strlen(kQuery)) != 0) {
    std::fprintf(stderr, "prepare: %s\n", mysql_stmt_error(st));
    return false;
  }
  // Every column is fetched as text into one buffer, as a record mapper reads them.
  unsigned n = mysql_stmt_field_count(st);
  std::vector<MYSQL_BIND> binds(n);
  std::vector<std::vector<char>> bufs(n, std::vector<char>(1024));
  std::vector<unsigned long> lens(n);
  std::vector<my_bool> nulls(n);
  for (unsigned i = 0; i < n; ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = bufs[i].data();
    binds[i].buffer_length = bufs[i].size();
    binds[i].length = &lens[i];
    binds[i].is_null = &nulls[i];
  }
  mysql_stmt_bind_result(st, binds.data());
  while (std::chrono::steady_clock::now() < end) {
    if (mysql_stmt_execute(st) != 0) {
      std::fprintf(stderr, "execute: %s\n", mysql_stmt_error(st));
      break;
    }
    long r = 0;
    while (mysql_stmt_fetch(st) == 0) ++r;
    mysql_stmt_free_result(st);
    rows->fetch_add(r);
    done->fetch_add(1);
  }
  mysql_stmt_close(st);
  mysql_close(m);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s port user password threads seconds\n", argv[0]);
    return 2;
  }
  Args a{static_cast<unsigned>(std::atoi(argv[1])), argv[2], argv[3]};
  int threads = std::atoi(argv[4]);
  int seconds = std::atoi(argv[5]);
  mysql_library_init(0, nullptr, nullptr);
  std::atomic<long> done{0}, rows{0};
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      mysql_thread_init();
      worker(a, end, &done, &rows);
      mysql_thread_end();
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f queries/s (%ld queries, %.1f rows each)\n", done.load() / secs, done.load(),
              done.load() ? static_cast<double>(rows.load()) / done.load() : 0.0);
  mysql_library_end();
  return done.load() > 0 ? 0 : 1;
}
