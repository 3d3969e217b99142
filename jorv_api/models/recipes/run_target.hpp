// What one recipe run hands from stage to stage: the VMs provisioning made for it and the run
// target the playbook stage (or the single-run queue) receives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace models {

// One VM of a run as the later steps see it. JSON keys: "id", "quenlor_id", "ips",
// "inventory_groups", "host_vars", "username", "reserved_port".
struct ApplicationInstanceInfo {
  uint32_t ID = 0;
  std::string QuenlorID;
  std::vector<std::string> IPs;
  std::vector<std::string> InventoryGroups;
  std::map<std::string, std::string> HostVars;
  std::string Username;
  int ReservedPort = 0;
};

// One target of the playbook stage. JSON keys: "id", "name", "instances", "cluster_id";
// RecipeID and ReExecRecipe travel in memory only.
struct quenlorRecipe {
  std::string ID;
  std::string Name;
  std::vector<ApplicationInstanceInfo> Instances;
  uint32_t ClusterID = 0;
  uint32_t RecipeID = 0;
  // Set on a re-run with the same template; none for a first run.
  std::shared_ptr<bool> ReExecRecipe;
};

inline void to_json(nlohmann::ordered_json& j, const ApplicationInstanceInfo& v) {
  j = nlohmann::ordered_json{{"id", v.ID},
                             {"quenlor_id", v.QuenlorID},
                             {"ips", v.IPs},
                             {"inventory_groups", v.InventoryGroups},
                             {"host_vars", v.HostVars},
                             {"username", v.Username},
                             {"reserved_port", v.ReservedPort}};
}

inline void to_json(nlohmann::ordered_json& j, const quenlorRecipe& v) {
  j = nlohmann::ordered_json{{"id", v.ID}, {"name", v.Name}, {"instances", v.Instances}, {"cluster_id", v.ClusterID}};
}

}  // namespace models
