/*
 * Builds the table list on the first call and returns the same vector afterwards.
 */
#include "models/db/all_tables.hpp"

namespace db {

const std::vector<const sql::TableSchema*>& AllTables() {
  static const std::vector<const sql::TableSchema*> tables = {
      &sql::SchemaOf<User>(),
      &sql::SchemaOf<Role>(),
      &sql::SchemaOf<Permissions>(),
  };
  return tables;
}

}  // namespace db
