// The info table: named facts of the server itself (its own ID, the secure domain, the map
// token and its ID), one live row per name, never overwritten.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "base/error.hpp"
#include "errors/errors.hpp"

namespace models {

inline constexpr std::string_view InfoNameUUID = "UUID";
inline constexpr std::string_view InfoNameDomain = "domain";
inline constexpr std::string_view InfoMapBoxToken = "MapBoxToken";
inline constexpr std::string_view InfoMapBoxTokenID = "MapBoxTokenID";

// Serialises every check-then-insert on the table (and the removal of the "domain" row).
std::mutex& InfoMutex();

class infoCtrl {
 public:
  explicit infoCtrl(app::Context& ctx) : ctx_(ctx) {}

  std::string GetRequestID() const { return ctx_.GetRequestID(); }
  std::string GetLoggedInUser() const { return ctx_.GetLoggedInUser(); }

  // The server's own ID, made and stored on the first call. Only a missing "UUID" row makes a
  // new one: any other read failure is returned, since the server's cloud resources are
  // tagged with the stored ID.
  base::Result<std::string> GetJORVUUIDDB();
  // The value of the named row; "No Value found for key: <name>" when there is none.
  base::Result<std::string> GetInfoValue(const std::string& name);
  // Adds the row when the name has none; "Key already exists: <name>" otherwise.
  base::Error AddInfoValue(const std::string& name, const std::string& value);

 private:
  app::Context& ctx_;
};

inline infoCtrl NewInfoCtrl(app::Context& ctx) { return infoCtrl(ctx); }

// The server's own UUID (the info table's GetJORVUUIDDB); replaceable for tests.
using ServerUUIDFunc = std::function<base::Result<std::string>(app::Context&)>;
ServerUUIDFunc& ServerUUIDSource();

}  // namespace models
