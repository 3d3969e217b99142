// The service's own database and the raw calls on the platform database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "configuration/configuration.hpp"
#include "db/records.hpp"
#include "sql/sql.hpp"

namespace db {

// The process-wide handle, set by InitDB.
sql::DB& Handle();

// How the own database is reached: db_user, db_password and db_name; db_host (with db_port)
// when db_host is set, else the client library's default local socket (MYSQL_UNIX_PORT).
sql::Options OwnOptions(const configuration::Configuration& c);

// Opens the own database and creates or extends the five tables. A failure to open is
// "Failed to open the MySQL database." followed by the driver's text; a failed migration is
// its own error. Either stops the start.
base::Error InitDB(const configuration::Configuration& c);
void CloseDB();

base::Result<Message> GetMessageByID(uint32_t id);
base::Result<uint32_t> GetPLINTHID(uint32_t messageID);
// The stored messages whose upgrade status is `status`, by ID.
base::Result<std::vector<Message>> GetMessagesWithStatus(const std::string& status);
base::Result<PLINTH> GetPLINTHByID(uint32_t id);
base::Result<std::vector<Element>> GetElementsOfPLINTH(uint32_t plinthID);
base::Result<std::vector<ElementAction>> GetActionsOfElement(uint32_t elementID);

// Inserts a message as received; a message that another check stored in the meantime is read
// back instead (so concurrent checks do not fail on the duplicate key). Returns the stored row.
base::Result<Message> InsertOrGetMessage(Message m);

// Column writes of one message: each changes its own column only, so that a worker and a
// client changing the same message do not undo each other.
base::Error SetReadStatus(uint32_t id, const std::string& status);
base::Error SetUpgradeStatus(uint32_t id, const std::string& status);
base::Error SetErrorMessage(uint32_t id, const std::string& text);

// Stores a downloaded package in one transaction: its actions, its elements and the Plinth,
// all under the upgrade server's IDs; nothing is stored when any insert fails.
base::Error StorePackage(const std::vector<ElementAction>& actions, const std::vector<Element>& elements,
                         const PLINTH& p);

// One row of a raw platform query, by column name.
using RawRow = std::vector<std::pair<std::string, std::string>>;

// Runs a SELECT on the platform database named by the connection string, taking the named
// columns of every row (as texts; NULL as ""). A database that cannot be opened, or a query
// that fails, is an error.
base::Error PerformRawQueryToDatabase(const std::string& conStr, const std::string& query,
                                      const std::vector<std::string>& columns, std::vector<RawRow>& out);
// Executes one SQL statement on the platform database.
base::Error PerformUpdateQueryToDatabase(const std::string& conStr, const std::string& query);

}  // namespace db
