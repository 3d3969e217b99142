// What an uploaded picture must be before the server keeps it and serves it to browsers: its
// bytes are of the type it claims (the magic bytes of a raster format), and an SVG holds only
// drawing: an allow-list of elements and attributes, every reference read after character
// references, blanks and control characters are taken out, and no reference that leads out of
// the document (scripts, style sheets, other documents) but a raster picture inlined as data.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace images {

enum class Kind { Unknown, Png, Jpeg, Gif, Webp, Bmp, Ico, Svg };

// The kind a declared type names: a media type ("image/png", "image/svg+xml", parameters after
// ";" ignored) or the part after "image/" ("png", "jpg", "svg+xml"); case is ignored.
Kind KindOf(std::string_view declared);

// The raster kind the bytes begin with; Unknown when none.
Kind SniffRaster(std::string_view bytes);

// The SVG document is drawing only (see above); the error says what was refused.
base::Error CheckSvg(std::string_view bytes);

// The bytes are a picture of the declared kind: raster kinds by their magic bytes, SVG by
// CheckSvg. A declared kind that is no picture type is refused.
base::Error CheckContent(Kind declared, std::string_view bytes);

// A picture kept as text, as the white-label logos are: a data URL ("data:image/png;base64,..."
// or percent-encoded), or base64 or plain text of the bytes, with `encoding` the type the
// client gave ("image/png", or a word such as "base64" that names none). Every type declared
// must match the bytes; bytes of no declared type may be anything but markup (any "<" outside a
// raster picture), which must then be a safe SVG. Empty text is no picture and passes.
base::Error CheckPictureText(std::string_view text, std::string_view encoding);

// The width and height of a PNG, JPEG or GIF from its header ("640X480"), the picture itself
// never decoded.
base::Result<std::string> RasterDimensions(std::string_view bytes);

}  // namespace images
