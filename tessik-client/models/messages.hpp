// The message check: the upgrade server's messages for every configured platform joined with the
// stored ones, and the served forms.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "db/json.hpp"
#include "db/records.hpp"

namespace models {

// The served message: the message's fields with the served Plinth under "plinth".
db::Json ServedMessage(const db::Message& m, const db::PLINTH& p);
// The served Plinth: "id" and the Plinth's fields.
db::Json ServedPLINTH(const db::PLINTH& p);
// The stored form of a message (with "plinth_id", without "plinth").
db::Json StoredMessage(db::Message m);

struct MessagesCtrls {
  // Every platform's messages at the installed version, in platform order. New messages are
  // stored "UNREAD" (and "Pending" when they announce an upgrade); for stored ones the local
  // read status, upgrade status and error text are served.
  static base::Result<db::Json> CheckMessages(const std::string& version);
  // The stored message with its package from the upgrade server.
  static base::Result<db::Json> GetMessage(uint32_t id);
  // Turns the read status over ("READ" <-> "UNREAD"); the stored message as written.
  static base::Result<db::Message> UpdateMessageStatus(uint32_t id);
  static base::Error UpdateMessageUpgradeStatus(uint32_t id, const std::string& status);
  static base::Error SetErrorMessage(uint32_t id, const std::string& text);
  static base::Result<uint32_t> GetPLINTHID(uint32_t id);
};

}  // namespace models
