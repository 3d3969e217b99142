// The log stream demultiplexer: never longer than its input, and a stream built of frames
// comes back as the frames' bytes joined.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "docker/docker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = docker::Demultiplex(in);
  if (out.size() > in.size()) std::abort();
  // The same input cut into frames of the input's own bytes.
  std::string framed, joined;
  for (size_t i = 0; i < in.size();) {
    size_t len = static_cast<unsigned char>(in[i]) % 17;
    len = std::min(len, in.size() - i);
    framed += std::string{static_cast<char>(1 + i % 2), 0, 0, 0, 0, 0, 0, static_cast<char>(len)};
    framed.append(in.substr(i, len));
    joined.append(in.substr(i, len));
    i += len ? len : 1;
  }
  if (docker::Demultiplex(framed) != joined) std::abort();
  return 0;
}
