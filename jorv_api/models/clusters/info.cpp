/*
 * Stores named server facts as rows that are looked up by name and inserted when absent.
 * GetJORVUUIDDB and AddInfoValue hold InfoMutex from the lookup through the insert, so two threads
 * of one process cannot both find a name missing and both add it. GetInfoValue only reads and
 * takes no lock.
 */
#include "models/clusters/info.hpp"

#include "db/clusters/info.hpp"
#include "ids/uuid.hpp"

namespace models {

// Not recursive: a caller already holding it must not call GetJORVUUIDDB or AddInfoValue, which
// lock it again.
std::mutex& InfoMutex() {
  static std::mutex mu;
  return mu;
}

base::Result<std::string> infoCtrl::GetJORVUUIDDB() {
  std::lock_guard<std::mutex> lock(InfoMutex());
  auto [row, err] = db::GetInfoValueByName(ctx_.DB(), std::string(InfoNameUUID));
  if (!err) return {row.Value, {}};
  // A read that failed for any other reason than a missing row must not make a second ID:
  // the resources already tagged with the stored one would be lost to the server.
  if (db::ReadFailed(err)) {
    ctx_.Log().Error(err);
    return {{}, err};
  }
  ctx_.Log().Info("Create a unique JORV UUID");
  db::Info info;
  info.Name = std::string(InfoNameUUID);
  info.Value = uuid::NewUUIDV4();
  // An empty UUID counts as a failure before any insert; once stored, it would be returned as the
  // ID by every later call.
  base::Error cerr = info.Value.empty() ? base::Error("no random source") : info.Create(ctx_.DB());
  if (cerr) {
    ctx_.Log().Error("JORV UUID can not be created");
    return {{}, base::Error("JORV UUID can not be created")};
  }
  return {info.Value, {}};
}

base::Result<std::string> infoCtrl::GetInfoValue(const std::string& name) {
  auto [row, err] = db::GetInfoValueByName(ctx_.DB(), name);
  if (!err) return {row.Value, {}};
  std::string text = "No Value found for key: " + name;
  ctx_.Log().Info(text);
  return {{}, base::Error(text)};
}

base::Error infoCtrl::AddInfoValue(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(InfoMutex());
  auto [row, err] = db::GetInfoValueByName(ctx_.DB(), name);
  if (!err) {
    std::string text = "Key already exists: " + name;
    ctx_.Log().Info(text);
    return base::Error(text);
  }
  db::Info info;
  info.Name = name;
  info.Value = value;
  return info.Create(ctx_.DB());
}

// Returned by reference, so assigning to it replaces the source for all later callers.
ServerUUIDFunc& ServerUUIDSource() {
  static ServerUUIDFunc f = [](app::Context& ctx) { return NewInfoCtrl(ctx).GetJORVUUIDDB(); };
  return f;
}

}  // namespace models
