// A server that runs out of descriptors, for the test of the accept pause: it lowers its own
// descriptor limit to argv[1], serves GET /x ("ok") on 8 loops and prints "port <n>" when it
// listens. It is a process of its own so that it can be built with other sanitizer checks than
// the test (see CMakeLists.txt).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "web/web.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  rlim_t n = strtoul(argv[1], nullptr, 10);
  rlimit rl{n, n};
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
  web::Router root;
  root.Handle("GET", "/x", [](web::Response& w, web::Request&) { w.Write("ok"); });
  web::ServerOptions o;
  o.address = "127.0.0.1";
  o.io_threads = 8;
  o.max_connections = 0;  // no cap: the descriptors run out first
  o.log = [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); };
  web::Server server(root, o);
  if (!server.Listen().empty()) return 1;
  printf("port %u\n", unsigned(server.Port()));
  fflush(stdout);
  std::string err = server.Serve();
  return err.empty() ? 0 : 1;
}
