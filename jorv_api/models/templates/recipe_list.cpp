/*
 * Reads the template list from JSON text through parser events, without building a document tree.
 * The parser calls the reader once per value, key and closing bracket; each value goes through one
 * function, which decides from the current depth and a few flags whether to keep, count, refuse or
 * skip it. A handler that returns false stops the parse, and the entry point then turns the stored
 * reason into the returned error.
 */
#include "models/templates/recipe_list.hpp"

#include <nlohmann/json.hpp>

namespace models {

namespace {

using Json = nlohmann::json;

// Keeps the known keys of the entries (objects directly inside the top object's "recipes"
// array) and skips everything else. Depths: 1 inside the top object, 2 inside the list, 3
// inside an entry.
class ListReader : public nlohmann::json_sax<Json> {
 public:
  explicit ListReader(size_t max) : max_(max) {}

  RecipeList list;
  bool found = false;  // the last "recipes" key held an array
  std::string error;

  bool null() override { return value(Kind::Scalar); }
  bool boolean(bool b) override { return value(Kind::Bool, nullptr, b); }
  bool number_integer(number_integer_t) override { return value(Kind::Scalar); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Scalar); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Scalar); }
  bool string(string_t& s) override { return value(Kind::String, &s); }
  bool binary(binary_t&) override { return value(Kind::Scalar); }
  bool start_object(std::size_t) override {
    if (!value(Kind::Object)) return false;
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value(Kind::Array)) return false;
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      recipesNext_ = k == "recipes";
    } else if (depth_ == 3 && inEntry_) {
      key_ = k;
    }
    return true;
  }
  // The parser calls this for faults in the text itself. When a handler returns false the parse
  // just stops, so a message set by fail() is not overwritten here.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  enum class Kind { Scalar, Bool, String, Object, Array };

  // Runs before start_object and start_array raise the depth, so a container is judged at the
  // depth of its parent. `s` is set for strings only.
  bool value(Kind k, std::string* s = nullptr, bool b = false) {
    if (depth_ == 0) {
      if (k != Kind::Object) return fail("the list is not a JSON object");
      return true;
    }
    if (depth_ == 1) {
      if (recipesNext_) {
        recipesNext_ = false;
        // A repeated key counts as its last occurrence.
        list = {};
        found = k == Kind::Array;
        inList_ = found;
      }
      return true;
    }
    if (depth_ == 2 && inList_) {
      // Ignored entries count towards the bound too, and the check comes before the add: with max_
      // 2, the list [{}, 1, {}] fails at its third element.
      if (list.entries.size() + list.ignored >= max_) {
        return fail("the list holds more than " + std::to_string(max_) + " entries");
      }
      if (k == Kind::Object) {
        list.entries.emplace_back();
        inEntry_ = true;
      } else {
        ++list.ignored;
      }
      return true;
    }
    if (depth_ == 3 && inEntry_) {
      RecipeListEntry& e = list.entries.back();
      // A value that is not a string gives an empty text, which also clears what an earlier key of
      // the same name left: "name": "a" followed by "name": 7 ends up empty.
      std::string text = k == Kind::String ? std::move(*s) : std::string();
      if (key_ == "name") e.name = std::move(text);
      else if (key_ == "recipe_prefix") e.prefix = std::move(text);
      else if (key_ == "version") e.version = std::move(text);
      else if (key_ == "description") e.description = std::move(text);
      else if (key_ == "category") e.category = std::move(text);
      else if (key_ == "hide") e.hide = k == Kind::Bool && b;
    }
    return true;
  }

  // The flags follow the depth after the decrement: closing an object nested in an entry goes from
  // 4 to 3 and keeps inEntry_, closing the entry itself goes from 3 to 2 and clears it.
  bool close() {
    --depth_;
    if (depth_ == 2) inEntry_ = false;
    if (depth_ == 1) inList_ = false;
    return true;
  }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  const size_t max_;
  int depth_ = 0;
  bool recipesNext_ = false;
  bool inList_ = false;
  bool inEntry_ = false;
  std::string key_;
};

}  // namespace

base::Result<RecipeList> ParseRecipeList(std::string_view text, size_t max_entries) {
  ListReader reader(max_entries);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception& e) {
    reader.error = e.what();
  }
  // Entries read before the failure are dropped, so a caller gets no partial list.
  if (!ok) return {{}, base::Error("recipes.json: " + (reader.error.empty() ? "unreadable" : reader.error))};
  if (!reader.found) return {{}, base::Error("recipes.json: \"recipes\" is not a list of templates")};
  return {std::move(reader.list), {}};
}

}  // namespace models
