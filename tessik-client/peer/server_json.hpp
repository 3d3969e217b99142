// The decoding of the upgrade server's answers: the text into JSON, the login answer, the
// message list and the package answer into records. Pure: no calls, no database.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/json.hpp"
#include "db/records.hpp"

namespace peer {

// Parses an answer body; a text that is not JSON is a "json: ..." error.
base::Result<db::Json> ParseAnswer(std::string_view body);

struct Package {
  std::vector<db::PLINTH> plinths;
  std::vector<db::Element> elements;
  std::vector<db::ElementAction> actions;
  db::Json raw;  // the three lists as the server sent them
};

// {"plinths": [...], "elements": [...], "actions": [...]}; a missing or null list is empty.
base::Result<Package> DecodePackage(const db::Json& j);
// The login answer {"username", "token", "jwt"}.
base::Result<db::Account> DecodeAccount(std::string_view body);
// {"msgs": [...]}; a missing or null list is empty.
base::Result<std::vector<db::Message>> DecodeMessages(const db::Json& j);

}  // namespace peer
