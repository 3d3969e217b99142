#include "db/clusters/stat.hpp"

namespace db {

utils::Error Stat::Create(Handle& tx) { return createRow(tx, *this, "stats"); }
utils::Error Stat::Update(Handle& tx) { return saveRow(tx, *this, "stats"); }
utils::Error Stat::Delete(Handle& tx) { return hardDeleteRow(tx, *this, "stats"); }

base::Result<std::vector<Stat>> GetAllStats(Handle& tx) {
  return getList<Stat>(tx, "stats", "", "`created_at` ASC, `id` ASC");
}

}  // namespace db
