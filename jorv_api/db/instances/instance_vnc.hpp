// The browser consoles the server has opened, one row per console port.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// A console row belongs to an instance and also carries a resource group, so that a group's
// consoles can be deleted without looking up its instances.
struct InstanceVNC : sql::Model {
  static constexpr const char* kTable = "instance_vncs";

  uint32_t ResourceGroupID = 0;
  uint32_t InstanceID = 0;
  uint32_t Port = 0;

  // Pairs each member with its name for the visitor passed in; a new member has to be added here
  // to become a column.
  template <class V>
  void Fields(V& v) {
    v("ResourceGroupID", ResourceGroupID);
    // Indexed because GetInstancesVNCByInstanceID filters on it.
    v("InstanceID", InstanceID, {.index = true});
    v("Port", Port);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<std::vector<InstanceVNC>> GetAllInstanceVNCs(Handle& tx);
base::Result<std::vector<InstanceVNC>> GetInstancesVNCByInstanceID(Handle& tx, uint32_t instanceID);
base::Error DeleteInstanceVNCByResourceGroup(Handle& tx, uint32_t rgID);

}  // namespace db
