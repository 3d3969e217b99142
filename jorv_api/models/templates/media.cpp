// What the library reads of pictures it did not make itself: image headers and SVG documents
// (the members of template archives: archive_check.cpp).
#include <memory>
#include <pugixml.hpp>
#include <sstream>

#include "images/content.hpp"
#include "models/templates/templates.hpp"

namespace models {

base::Result<std::string> RasterDimensions(const std::string& bytes) { return images::RasterDimensions(bytes); }

bool SvgHasScript(const std::string& bytes) { return static_cast<bool>(images::CheckSvg(bytes)); }

base::Result<std::string> SvgDimensions(const std::string& bytes) {
  if (auto err = images::CheckSvg(bytes)) return {{}, err};
  pugi::xml_document doc;
  (void)doc.load_buffer(bytes.data(), bytes.size());
  auto root = doc.document_element();
  return {std::string(root.attribute("width").value()) + "X" + root.attribute("height").value(), {}};
}

}  // namespace models
