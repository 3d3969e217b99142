// The refusals of the library's operations: logged on the request's logger, then answered.
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.hpp"
#include "log/uxlog.hpp"

namespace models::templates_detail {

// The JSON error {code, message} with its status; `logLine` (else the message) is logged at
// error level first.
inline base::Error refuse(const uxlog::RequestLog& log, int status, int64_t code, const std::string& msg,
                           const std::string& logLine = "") {
  log.Error(logLine.empty() ? msg : logLine);
  return errors::Refuse(status, code, msg);
}

}  // namespace models::templates_detail
