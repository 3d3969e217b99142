/*
 * Rebuilds a JSON document into a record of fixed shape, or gives the reason it does not fit. The
 * shape is a tree of Shape and Field values built once by resourcesShape; normalize walks that
 * tree and the input together, and the tree, not the input, decides which keys come out and in
 * what order. ParseText comes first and Normalize second, with the caller testing for a discarded
 * value in between. Supporting a new key means adding it to the tree, since a key the tree lacks
 * is dropped without an error.
 */
#include "models/templates/resources_shape.hpp"

#include <map>
#include <memory>
#include <vector>

#include "json/limits.hpp"

namespace models::resources {

namespace {

using Json = nlohmann::ordered_json;

// The shape of the file, field by field; a record is read and written through it so that the
// written file always has every key in its place.
enum class K { Str, UInt, Int, Bool, OptInt, OptBool, List, Obj, StrMap };
// Declared ahead because the two types contain each other: Shape holds a vector of Field, which
// may be incomplete at that point, and Field holds a Shape by value.
struct Field;
// A node of the tree. The kind decides which member counts: fields for Obj, element for List,
// neither for the rest. element is a pointer because a Shape cannot contain itself by value.
struct Shape {
  K kind;
  std::vector<Field> fields;          // Obj
  std::shared_ptr<Shape> element;     // List
};
struct Field {
  const char* key;
  Shape shape;
  bool omitEmpty = false;  // left out when empty, 0 or null
};

// S, L and O keep kind and members in step: a List gets its element, which normalize dereferences
// without a test, and an Obj gets its fields.
Shape S(K k) { return Shape{k, {}, nullptr}; }
Shape L(Shape e) { return Shape{K::List, {}, std::make_shared<Shape>(std::move(e))}; }
Shape O(std::vector<Field> f) { return Shape{K::Obj, std::move(f), nullptr}; }

// The static is initialized once, even with concurrent first callers, and is shared read-only
// afterwards. The order of fields here is the order of keys in the written file.
const Shape& resourcesShape() {
  static const Shape shape = [] {
    Shape pcidev = O({{"vendor", S(K::Str)}, {"pcimodel", S(K::Str)}, {"type", S(K::Str)}, {"node", S(K::Str)}});
    Shape pltdev = O({{"model_name", S(K::Str)}, {"node", S(K::Str)}});
    Shape node = O({{"min_cores", S(K::UInt)}, {"min_memory", S(K::UInt)}, {"vm_type", S(K::Str)}});
    Shape network = O({{"name", S(K::Str)}, {"start_ip", S(K::Str)}, {"end_ip", S(K::Str)},
                       {"nat_forwarding", S(K::Bool)}, {"gateway", S(K::Str)}, {"cidr", S(K::Str)},
                       {"has_dhcp_server", S(K::Bool)}, {"dhcp_server_ip", S(K::Str)},
                       {"routable_ip", S(K::Str)}, {"is_physical", S(K::Bool)}});
    Shape datastore = O({{"name", S(K::Str)}, {"use_real_name", S(K::Bool)},
                         {"number_disks_per_node", L(S(K::Int))}, {"number_replicas", S(K::Int)},
                         {"reserved", S(K::Bool)}, {"db_metadata", S(K::Bool)}});
    // The fields marked true vanish when empty, so readers must test for them with contains;
    // is_enabled is present in any normalized record.
    Shape ft = O({{"is_enabled", S(K::Bool)},
                  {"unit", S(K::Str), true},
                  {"max_failures", S(K::Int), true},
                  {"automated_failover", S(K::OptBool), true}});
    Shape rg = O({{"name", S(K::Str)}, {"datastores", L(S(K::Str))}, {"networks", L(S(K::Str))},
                  {"number_cores_per_node", L(S(K::Int))}, {"exclude_cores_per_node", L(S(K::Int))},
                  {"cpu_pinning", S(K::Bool)}, {"cpu_overcommit", S(K::Bool)},
                  {"cpu_overcommit_cores", S(K::OptInt)}, {"fault_tolerance", ft}});
    Shape infra = O({{"cluster_type", S(K::Str)}, {"execution_provider_id", S(K::UInt)},
                     {"cluster_name", S(K::Str)}, {"region", S(K::Str)}, {"nodes", L(node)},
                     {"networks", L(network)}, {"datastores", L(datastore)}, {"resource_group", rg},
                     {"pcidevs", L(pcidev)}, {"pltdevs", L(pltdev)}});
    Shape vm = O({{"instance_name", S(K::Str)}, {"resource_group", S(K::Str)}, {"networks", L(S(K::Str))},
                  {"pcidevs", L(pcidev)}, {"pltdevs", L(pltdev)}, {"root_disk_size", S(K::Int)},
                  {"root_disk_datastore", S(K::Str)}, {"extra_disk_1_size", S(K::Int)},
                  {"extra_disk_1_datastore", S(K::Str)}, {"extra_disk_2_size", S(K::Int)},
                  {"extra_disk_2_datastrore", S(K::Str)}, {"cores", S(K::Int)}, {"memory", S(K::Int)},
                  {"name", S(K::Str)}, {"distro", S(K::Str)}, {"version", S(K::Str)}, {"vm_type", S(K::Str)},
                  {"ansible_host_vars", S(K::StrMap)}, {"ansible_inventory_groups", L(S(K::Str))},
                  {"dk_node", S(K::Str)}, {"user_name", S(K::Str)}});
    Shape config = O({{"recipe_type", S(K::Str)}, {"instances", L(vm)}});
    return O({{"infrastructure", infra}, {"configuration", config}});
  }();
  return shape;
}

// The record of `in` in this shape (a missing key or null reads as zero); false with the reason
// when a value has the wrong type.
bool normalize(const Json* in, const Shape& s, Json& out, std::string& why, const std::string& at) {
  bool absent = !in || in->is_null();
  // The path grows with the recursion: a number 5 as the cidr of the first network gives "json:
  // cannot read 5 as text at .infrastructure.networks[0].cidr".
  auto bad = [&](const char* want) {
    why = "json: cannot read " + (in ? in->dump() : "") + " as " + want + " at " + at;
    return false;
  };
  switch (s.kind) {
    case K::Str:
      if (absent) out = "";
      else if (in->is_string()) out = *in;
      else return bad("text");
      return true;
    case K::Bool:
      if (absent) out = false;
      else if (in->is_boolean()) out = *in;
      else return bad("boolean");
      return true;
    case K::OptBool:
      if (absent) out = nullptr;
      else if (in->is_boolean()) out = *in;
      else return bad("boolean");
      return true;
    case K::UInt:
      // The parser stores non-negative integers as unsigned, so 4 passes, while -1 and 4.0 are
      // refused.
      if (absent) out = 0;
      else if (in->is_number_unsigned()) out = in->get<uint64_t>();
      else return bad("unsigned integer");
      return true;
    case K::Int:
    case K::OptInt:
      // The two kinds differ just here: a missing Int becomes 0, while a missing OptInt stays null
      // so that validation can tell it from a given 0.
      if (absent) out = s.kind == K::Int ? Json(0) : Json(nullptr);
      else if (in->is_number_integer()) out = in->get<int64_t>();
      else return bad("integer");
      return true;
    case K::StrMap: {
      // Missing maps and lists stay null, distinct from a given {} or [], so readers test the type
      // before iterating.
      if (absent) {
        out = nullptr;
        return true;
      }
      if (!in->is_object()) return bad("object");
      // Json here keeps insertion order, so passing the entries through a std::map makes the
      // output independent of the input's order: {"b":"1","a":"2"} is written with a first.
      std::map<std::string, std::string> sorted;
      for (auto it = in->begin(); it != in->end(); ++it) {
        if (!it.value().is_string()) return bad("text values");
        sorted[it.key()] = it.value().get<std::string>();
      }
      out = Json::object();
      for (auto& [k, v] : sorted) out[k] = v;
      return true;
    }
    case K::List: {
      if (absent) {
        out = nullptr;
        return true;
      }
      if (!in->is_array()) return bad("list");
      out = Json::array();
      for (size_t i = 0; i < in->size(); ++i) {
        Json e;
        // A null element is read as a zero element, not dropped: [1, null] in a list of integers
        // becomes [1, 0]. The first bad element ends the walk, leaving out partly filled.
        if (!normalize(&(*in)[i], *s.element, e, why, at + "[" + std::to_string(i) + "]")) return false;
        out.push_back(std::move(e));
      }
      return true;
    }
    case K::Obj: {
      if (!absent && !in->is_object()) return bad("object");
      out = Json::object();
      // Driven by the shape's fields, so unknown input keys are never visited. For a missing
      // object v stays null for each field, and the recursion still builds the full nested record.
      for (const auto& f : s.fields) {
        const Json* v = nullptr;
        if (!absent) {
          auto it = in->find(f.key);
          if (it != in->end()) v = &*it;
        }
        Json val;
        if (!normalize(v, f.shape, val, why, at + "." + f.key)) return false;
        // false is neither null, "" nor 0 in this comparison, so an optional boolean given as
        // false is kept.
        if (f.omitEmpty && (val.is_null() || val == Json("") || val == Json(0))) continue;
        out[f.key] = std::move(val);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

Json ParseText(std::string_view text) { return json::ParseOrdered(text); }

// Starts with an empty path, which is why the paths in error texts begin with a dot. Use out just
// when the result is true.
bool Normalize(const Json& in, Json& out, std::string& why) {
  return normalize(&in, resourcesShape(), out, why, "");
}

}  // namespace models::resources
