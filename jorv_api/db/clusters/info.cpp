#include "db/clusters/info.hpp"

namespace db {

utils::Error Info::Create(Handle& tx) { return createRow(tx, *this, "info"); }
utils::Error Info::Update(Handle& tx) { return saveRow(tx, *this, "info"); }
utils::Error Info::Delete(Handle& tx) { return softDeleteRow(tx, *this, "info"); }

base::Result<Info> GetInfoValueByName(Handle& tx, const std::string& name) {
  return getOne<Info>(tx, "info", "`name` = ?", {name});
}

}  // namespace db
