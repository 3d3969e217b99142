// What the account handlers share: reading a path number with its own refusal, and writing an
// operation's result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/result.hpp"
#include "utils/http_helpers.hpp"
#include "utils/uxlog/uxlog.hpp"
#include "web/web.hpp"

namespace ctrls {

// The path variable `name` as a 32-bit number; otherwise answers 400 with code and message,
// logs it, and returns nullopt.
inline std::optional<uint32_t> pathID(web::Response& w, const web::Request& r, const char* name,
                                      int64_t code, const char* message,
                                      const uxlog::RequestLog& log) {
  auto [id, err] = utils::GetUintParam(r, name);
  if (err) {
    log.Error(err);
    utils::HttpError(w, 400, {utils::NewError(code, message)});
    return std::nullopt;
  }
  return id;
}

// Answers an operation's failure; true when there was one.
template <class T>
bool answerFailure(web::Response& w, const models::Result<T>& res, const uxlog::RequestLog& log) {
  if (!res.err) return false;
  log.Error(res.err);
  utils::HttpError(w, res.status, {res.err});
  return true;
}

// Answers the status of an operation that has no body.
template <class T>
void answerEmpty(web::Response& w, const models::Result<T>& res, const uxlog::RequestLog& log) {
  if (answerFailure(w, res, log)) return;
  w.WriteHeader(res.status);
}

// Answers one record or a list of records as JSON.
template <class T>
void answerRecord(web::Response& w, const models::Result<T>& res, const uxlog::RequestLog& log) {
  if (answerFailure(w, res, log)) return;
  utils::WriteJSON(w, res.status, res.value.ToJson().dump());
}
template <class T>
void answerList(web::Response& w, const models::Result<std::vector<T>>& res,
                const uxlog::RequestLog& log) {
  if (answerFailure(w, res, log)) return;
  if constexpr (requires(const T& v, std::string& s) { v.AppendJson(s); }) {
    std::string out = "[";
    for (size_t i = 0; i < res.value.size(); ++i) {
      if (i) out += ',';
      res.value[i].AppendJson(out);
    }
    out += ']';
    utils::WriteJSON(w, res.status, out);
  } else {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : res.value) out.push_back(v.ToJson());
    utils::WriteJSON(w, res.status, out.dump());
  }
}

// Answers 400 with code and message for a body that does not decode.
inline void badBody(web::Response& w, int status, int64_t code, const std::string& why,
                    const uxlog::RequestLog& log, bool logIt = true) {
  if (logIt) log.Error(why);
  utils::HttpError(w, status, {utils::NewError(code, "Invalid Request data provided.")});
}

}  // namespace ctrls
