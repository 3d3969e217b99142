// The logos with which the web interface is branded (deleted hard).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// One logo with its description, found and deleted by name.
struct WhiteLabel : sql::Model {
  static constexpr const char* kTable = "white_labels";

  std::string Name;
  std::string Image;  // at most 16,777,215 bytes
  // Set by the caller; nothing in this class derives it from Image.
  int64_t Size = 0;
  std::string Dimensions;
  std::string Encoding;

  template <class V>
  void Fields(V& v) {
    // Indexed because lookup and delete by name filter on it.
    v("Name", Name, {.index = true});
    // The type is named outright because an image needs far more room than a short text column;
    // mediumtext ends at 2^24 - 1 bytes.
    v("Image", Image, {.type = "mediumtext"});
    v("Size", Size, {.type = "bigint"});
    v("Dimensions", Dimensions);
    v("Encoding", Encoding);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

base::Error DeleteWhiteLabelsByName(Handle& tx, const std::string& name);  // hard
base::Result<std::vector<WhiteLabel>> GetAllWhiteLabels(Handle& tx);
base::Result<WhiteLabel> GetWhiteLabelByName(Handle& tx, const std::string& name);

}  // namespace db
