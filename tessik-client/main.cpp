// The upgrade client service. Its message flow, REST API and package installation are not part of
// this release; the program says so instead of pretending to serve.
#include <cstdio>

int main() {
  std::fprintf(stderr, "tessik-client: the upgrade client is not available in this release\n");
  return 1;
}
