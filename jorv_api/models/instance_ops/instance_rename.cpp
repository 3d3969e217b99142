/*
 * Asks the cluster's controller to rename an instance once CheckInstance has let the caller
 * through. The database row is not written here.
 */
#include "models/instance_ops/instance_rename.hpp"

#include <nlohmann/json.hpp>

#include "models/instance_ops/instance_checks.hpp"

namespace models {

base::Result<base::Empty> RenameInstance(app::Context& ctx, uint32_t instanceID, std::optional<uint32_t> rgID,
                                         std::string_view role, const std::string& name) {
  auto [s, err] = CheckInstance(ctx, instanceID, rgID, role,
                                {10109289, 10109290, 10109291, 10109292, 10109293, 10109294});
  if (err) return {{}, err};
  // No undecodableCode is given, so an unreadable error answer becomes a plain 500 with the text
  // below. Field errors are dropped from a refusal, while its code and message are kept.
  auto [res, cerr] = CallForInstance(ctx, s,
                                     {.method = "PUT",
                                      .path = InstancePath(s.inst, "/rename"),
                                      .body = nlohmann::ordered_json{{"name", name}}.dump(),
                                      .failureLead = "Failed to rename instance ",
                                      .noConnectionCode = 10109295,
                                      .undecodable = "Failed to rename instance on the Quenlor API",
                                      .passFieldErrors = false});
  if (cerr) return {{}, cerr};
  return {{}, {}};
}

}  // namespace models
