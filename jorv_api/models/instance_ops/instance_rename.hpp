// Renaming an instance: the controller renames the VM; the new name reaches the row with the
// next instance pull.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "base/error.hpp"

namespace models {

struct RenameInstanceOpts {
  std::string Name;
  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
  }
};

base::Result<base::Empty> RenameInstance(app::Context& ctx, uint32_t instanceID, std::optional<uint32_t> rgID,
                                         std::string_view role, const std::string& name);

}  // namespace models
