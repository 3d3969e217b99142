/*
 * Turns answer bodies into JSON and JSON into records, with a parse failure given back as an error
 * instead of an exception. DecodeAccount starts from the text, while DecodePackage and
 * DecodeMessages expect JSON that is already parsed.
 */
#include "peer/server_json.hpp"

namespace peer {

namespace {

const db::Json& List(const db::Json& j, const char* key) {
  // The result is a reference, so a missing key needs a null that outlives the call.
  static const db::Json null;
  const db::Json* v = j.is_object() ? db::detail::Find(j, key) : nullptr;
  return v ? *v : null;
}

}  // namespace

base::Result<db::Json> ParseAnswer(std::string_view body) {
  try {
    return {db::Json::parse(body), {}};
  } catch (const std::exception& ex) {
    return {{}, base::Error(std::string("json: ") + ex.what())};
  }
}

base::Result<Package> DecodePackage(const db::Json& j) {
  Package p;
  if (!j.is_object()) return {{}, base::Error("json: the package answer is not an object")};
  // Each list is read only while err is empty, so the first failure is the one returned.
  base::Error err = db::ListFromJson(List(j, "plinths"), p.plinths);
  if (!err) err = db::ListFromJson(List(j, "elements"), p.elements);
  if (!err) err = db::ListFromJson(List(j, "actions"), p.actions);
  if (err) return {{}, err};
  p.raw = db::Json::object();
  for (const char* key : {"actions", "elements", "plinths"})
    p.raw[key] = List(j, key).is_null() ? db::Json::array() : List(j, key);
  return {std::move(p), {}};
}

base::Result<db::Account> DecodeAccount(std::string_view body) {
  db::Account acc;
  auto [j, err] = ParseAnswer(body);
  // After a failed parse this is skipped and acc keeps its defaults.
  if (!err) err = db::FromJson(j, acc);
  return {acc, err};
}

base::Result<std::vector<db::Message>> DecodeMessages(const db::Json& j) {
  std::vector<db::Message> msgs;
  if (!j.is_object()) return {{}, base::Error("json: the message answer is not an object")};
  if (base::Error e = db::ListFromJson(List(j, "msgs"), msgs)) return {{}, e};
  return {std::move(msgs), {}};
}

}  // namespace peer
