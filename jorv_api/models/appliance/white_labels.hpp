// White-label logos: named images stored as the client sends them once their bytes are found to
// be the picture they claim (see images::CheckPictureText), served to anyone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"

namespace models {

struct WhiteLabel {
  uint32_t ID = 0;
  std::string Name;
  std::string Image;
  int64_t Size = 0;
  std::string Dimensions;
  std::string Encoding;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Name", Name, {.json = "name"});
    v("Image", Image, {.json = "image"});
    v("Size", Size, {.json = "size"});
    v("Dimensions", Dimensions, {.json = "dimensions"});
    v("Encoding", Encoding, {.json = "encoding"});
  }
};

// A logo name stays one path segment of printable text: no "/" or "\", no control
// characters, not "." or "..", at most 255 bytes.
bool ValidLogoName(const std::string& name);
// An encoding is a media type or transfer encoding word ("image/png", "base64", "svg+xml"),
// never markup or script that a page could run.
bool ValidLogoEncoding(const std::string& encoding);

class whiteLabelCtrl {
 public:
  explicit whiteLabelCtrl(app::Context& ctx) : ctx_(ctx) {}
  std::string GetRequestID() const { return ctx_.GetRequestID(); }
  std::string GetLoggedInUser() const { return ctx_.GetLoggedInUser(); }

  base::Result<std::vector<WhiteLabel>> GetWhiteLabels();
  base::Result<WhiteLabel> GetWhiteLabel(const std::string& name);
  base::Result<WhiteLabel> CreateWhiteLabel(const WhiteLabel& opts);
  base::Result<base::Empty> DeleteWhiteLabel(const std::string& name);

 private:
  app::Context& ctx_;
};

inline whiteLabelCtrl NewWhiteLabelCtrl(app::Context& ctx) { return whiteLabelCtrl(ctx); }

}  // namespace models
