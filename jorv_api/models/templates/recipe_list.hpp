// The template list a repository publishes ("recipes.json": {"recipes": [entry, ...]}), read
// as a stream: only the entries' keys the sync uses are kept, so a list costs little more memory
// than its text, and a list with more entries than allowed is refused as soon as it says so.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace models {

struct RecipeListEntry {
  // Texts of the keys of the same names ("recipe_prefix" for the prefix); a key that is absent
  // or not a string reads as empty, and "hide" as false unless it is the boolean true.
  std::string name, prefix, version, description, category;
  bool hide = false;
};

struct RecipeList {
  std::vector<RecipeListEntry> entries;  // the object entries, in list order
  size_t ignored = 0;                    // entries that are not objects
};

// Reads the list; an error when the text is not JSON, is not an object whose "recipes" (the
// last one, as with any repeated key) is an array, or that array holds more than max_entries.
base::Result<RecipeList> ParseRecipeList(std::string_view text, size_t max_entries);

}  // namespace models
