/*
 * Keeps named values as rows and looks them up by name; an unknown name gives a "record not found"
 * error, not an empty value.
 */
#include "db/clusters/info.hpp"

namespace db {

base::Error Info::Create(Handle& tx) { return createRow(tx, *this, "info"); }
base::Error Info::Update(Handle& tx) { return saveRow(tx, *this, "info"); }
base::Error Info::Delete(Handle& tx) { return softDeleteRow(tx, *this, "info"); }

base::Result<Info> GetInfoValueByName(Handle& tx, const std::string& name) {
  return getOne<Info>(tx, "info", "`name` = ?", {name});
}

}  // namespace db
