// The image list of the Docker Engine: any answer is a list or a refusal, never a crash, and
// a list has no more images than the answer has objects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docker/docker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto [images, err] = docker::DecodeImageList(body);
  if (err && !images.empty()) std::abort();
  if (images.size() > size / 2) std::abort();  // "{}" at the least per image
  return 0;
}
