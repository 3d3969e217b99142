/*
 * Stores, lists and removes logos through the shared row helpers. The quoted label passed to each
 * helper is for its error text, while the table's name is set by kTable.
 */
#include "db/appliance/white_label.hpp"

namespace db {

base::Error WhiteLabel::Create(Handle& tx) { return createRow(tx, *this, "whiteLabel"); }
base::Error WhiteLabel::Update(Handle& tx) { return saveRow(tx, *this, "whiteLabel"); }
base::Error WhiteLabel::Delete(Handle& tx) { return hardDeleteRow(tx, *this, "whiteLabel"); }

base::Error DeleteWhiteLabelsByName(Handle& tx, const std::string& name) {
  // Removes all rows with this name; finding none or several is possible, as the index on the name
  // is not declared unique.
  return hardDeleteWhere<WhiteLabel>(tx, "Whitelabel", "`name` = ?", {name});
}
base::Result<std::vector<WhiteLabel>> GetAllWhiteLabels(Handle& tx) {
  return getList<WhiteLabel>(tx, "WhiteLabel", "");
}
base::Result<WhiteLabel> GetWhiteLabelByName(Handle& tx, const std::string& name) {
  return getOne<WhiteLabel>(tx, "WhiteLabel", "`name` = ?", {name});
}

}  // namespace db
