/*
 * Joins the messages of the upgrade server with the locally stored ones and builds the JSON that
 * is served. The server supplies the content of a message and its package, while the database
 * holds the local state: read status, upgrade status and error text. CheckMessages stores messages
 * it has not seen before, and the setters then change only that local state.
 */
#include "models/messages.hpp"

#include "configuration/configuration.hpp"
#include "db/db.hpp"
#include "peer/upgrade_server.hpp"
#include "tessiklog/tessiklog.hpp"

namespace models {

using configuration::Conf;

db::Json ServedPLINTH(const db::PLINTH& p) {
  db::Json out = db::Json::object();
  out["id"] = p.ID;
  // Fields is called on a copy because p is const.
  db::PLINTH copy = p;
  db::detail::Writer w{&out};
  copy.Fields(w);
  return out;
}

db::Json StoredMessage(db::Message m) { return db::ToJson(m); }

db::Json ServedMessage(const db::Message& m, const db::PLINTH& p) {
  db::Json j = StoredMessage(m);
  // The nested "plinth" carries the id, so the plain reference is dropped.
  j.erase("plinth_id");
  j["plinth"] = ServedPLINTH(p);
  return j;
}

namespace {

// The first Plinth of the message's package at the upgrade server.
base::Result<db::PLINTH> FirstPLINTH(const db::Message& m) {
  auto [pkg, err] = peer::GetPLINTHsFromServer(peer::PLINTHAddress(m.PLINTHID));
  if (err) return {{}, err};
  if (pkg.plinths.empty())
    return {{}, base::Error("the upgrade server returned no PLINTH with ID " + std::to_string(m.PLINTHID))};
  return {pkg.plinths.front(), {}};
}

}  // namespace

// The first error discards the whole list, but messages stored before it stay stored and are found
// by the next check.
base::Result<db::Json> MessagesCtrls::CheckMessages(const std::string& version) {
  db::Json result = db::Json::array();
  for (const std::string& platform : Conf.MessagesPlatform) {
    // TessikServerURL must end in a slash. Platform "core" at version "4.2" asks for
    // "tessik/messages/by_platform/core/4.2".
    std::string url = Conf.TessikServerURL + "tessik/messages/by_platform/" + platform + "/" + version;
    tessiklog::Debug("Get messages from ", url);
    auto [j, err] = peer::GetFromServer(url);
    if (err) return {{}, err};
    auto [msgs, derr] = peer::DecodeMessages(j);
    if (derr) return {{}, derr};
    for (db::Message& m : msgs) {
      auto [stored, gerr] = db::GetMessageByID(m.ID);
      // Not found is the normal case of a new message; any other database error ends the check.
      if (gerr && !gerr.IsNotFound()) return {{}, gerr};
      if (gerr) {
        m.ReadStatus = "UNREAD";
        if (m.Type == "upgrade") m.UpgradeStatus = db::kPending;
        auto [ins, ierr] = db::InsertOrGetMessage(m);
        if (ierr) return {{}, ierr};
        // The local state below is taken from the row the database returned, not from the values
        // just set in m.
        stored = ins;
      }
      // What changes here (read state, download and installation state) is the local one.
      m.ReadStatus = stored.ReadStatus;
      m.UpgradeStatus = stored.UpgradeStatus;
      m.ErrorMessage = stored.ErrorMessage;
      // One package call per message: two platforms with three messages each make 2 + 6 = 8 calls
      // to the server.
      auto [p, perr] = FirstPLINTH(m);
      if (perr) return {{}, perr};
      result.push_back(ServedMessage(m, p));
    }
  }
  return {result, {}};
}

base::Result<db::Json> MessagesCtrls::GetMessage(uint32_t id) {
  auto [m, err] = db::GetMessageByID(id);
  if (err) return {{}, err};
  auto [p, perr] = FirstPLINTH(m);
  if (perr) return {{}, perr};
  return {ServedMessage(m, p), {}};
}

base::Result<db::Message> MessagesCtrls::UpdateMessageStatus(uint32_t id) {
  auto [m, err] = db::GetMessageByID(id);
  if (err) {
    tessiklog::Error(err.Text());
    return {{}, err};
  }
  // Any status other than "READ" turns into "READ".
  m.ReadStatus = m.ReadStatus == "READ" ? "UNREAD" : "READ";
  if (base::Error e = db::SetReadStatus(id, m.ReadStatus)) return {{}, e};
  return {m, {}};
}

base::Error MessagesCtrls::UpdateMessageUpgradeStatus(uint32_t id, const std::string& status) {
  base::Error e = db::SetUpgradeStatus(id, status);
  // Logged here as well as returned, because callers such as Fail ignore the result.
  if (e) tessiklog::Error(e.Text());
  return e;
}

base::Error MessagesCtrls::SetErrorMessage(uint32_t id, const std::string& text) {
  base::Error e = db::SetErrorMessage(id, text);
  if (e) tessiklog::Error(e.Text());
  return e;
}

base::Result<uint32_t> MessagesCtrls::GetPLINTHID(uint32_t id) {
  auto [p, err] = db::GetPLINTHID(id);
  if (err) {
    tessiklog::Error(err.Text());
    return {0, err};
  }
  return {p, {}};
}

}  // namespace models
