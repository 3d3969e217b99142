/*
 * Writes and reads statistics samples; Delete removes the row itself instead of marking it.
 */
#include "db/clusters/stat.hpp"

namespace db {

base::Error Stat::Create(Handle& tx) { return createRow(tx, *this, "stats"); }
base::Error Stat::Update(Handle& tx) { return saveRow(tx, *this, "stats"); }
base::Error Stat::Delete(Handle& tx) { return hardDeleteRow(tx, *this, "stats"); }

base::Result<std::vector<Stat>> GetAllStats(Handle& tx) {
  // The ID settles the order of samples with equal times.
  return getList<Stat>(tx, "stats", "", "`created_at` ASC, `id` ASC");
}

}  // namespace db
