// The raster checks of uploaded pictures and the reading of a picture kept as text: whatever
// passes as a declared raster type begins with that type's magic bytes, and a header read
// never passes for anything but a PNG, JPEG or GIF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "images/content.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using images::Kind;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Kind kinds[] = {Kind::Png, Kind::Jpeg, Kind::Gif, Kind::Webp, Kind::Bmp, Kind::Ico};
  const Kind k = kinds[data[0] % 6];
  if (!images::CheckContent(k, bytes) && images::SniffRaster(bytes) != k) std::abort();
  if (!images::CheckContent(Kind::Unknown, bytes)) std::abort();
  if (auto dims = images::RasterDimensions(bytes); !dims.err) {
    const Kind s = images::SniffRaster(bytes);
    if (s != Kind::Png && s != Kind::Jpeg && s != Kind::Gif) std::abort();
  }
  // The same bytes as the text of a logo: the encoding before the first newline.
  const auto nl = bytes.find('\n');
  const std::string_view encoding = nl == std::string_view::npos ? std::string_view() : bytes.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? bytes : bytes.substr(nl + 1);
  (void)images::CheckPictureText(text, encoding);
  return 0;
}
