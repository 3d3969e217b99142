/*
 * Builds the JSON error body, writes it out and reads it back. NewError wraps an ErrorJson in an
 * Error; ErrorBody later finds it again through AsJson and writes it with ToJson, or falls back to
 * a plain list of texts. FromJson goes the other way and uses the same keys as ToJson, so a key
 * renamed in one must be renamed in the other.
 */
#include "errors/errors.hpp"

#include <nlohmann/json.hpp>

#include "failure/failure.hpp"
#include "json/limits.hpp"

namespace errors {

using ojson = nlohmann::ordered_json;

std::string ErrorJson::Error() const {
  std::string t;
  for (const auto& f : Errors) {
    t += " \n";
    t += " CODE: " + std::to_string(f.ErrorCode) + "\n";
    t += " FIELD: " + f.Field + "\n";
    t += " MESSAGE: " + f.Message + "\n";
    t += " DETAIL: " + f.Detail + "\n";
  }
  t += " GENERAL CODE: " + std::to_string(ErrorCode) + "\n";
  t += " GENERAL MESSAGE: " + Message + "\n";
  return t;
}

std::string ErrorJson::ToJson() const {
  ojson fields = ojson::array();
  for (const auto& f : Errors) {
    fields.push_back(ojson{{"code", f.ErrorCode}, {"message", f.Message}, {"field", f.Field},
                           {"detail", f.Detail}});
  }
  ojson j = {{"code", ErrorCode}, {"message", Message}, {"errors", std::move(fields)}};
  // Bytes that are not valid UTF-8 are replaced instead of making dump throw, so a bad message
  // text cannot stop the error answer.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A missing or null key counts as success and leaves `out` as it was; only a wrong type gives
// false. For a code, 5 is taken, while 5.0 and "5" are refused.
template <typename T>
bool take(const ojson& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else {
    if (!it->is_number_integer()) return false;
    out = it->get<T>();
  }
  return true;
}

}  // namespace

std::optional<ErrorJson> ErrorJson::FromJson(std::string_view body) {
  ojson j = json::ParseOrdered(body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // One of the two keys is enough: {"code":5} reads as code 5 with an empty message, while
  // {"errors":[]} alone is refused.
  if (!j.contains("code") && !j.contains("message")) return std::nullopt;
  ErrorJson e;
  if (!take(j, "code", e.ErrorCode) || !take(j, "message", e.Message)) return std::nullopt;
  auto it = j.find("errors");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& f : *it) {
      // A single bad entry refuses the whole body; no partial list is returned.
      if (!f.is_object()) return std::nullopt;
      FieldError fe;
      if (!take(f, "code", fe.ErrorCode) || !take(f, "message", fe.Message) ||
          !take(f, "field", fe.Field) || !take(f, "detail", fe.Detail)) {
        return std::nullopt;
      }
      e.Errors.push_back(std::move(fe));
    }
  }
  return e;
}

Error NewError(std::vector<FieldError> fields, int64_t code, const Error& message) {
  ErrorJson e;
  e.ErrorCode = code;
  // Only the text of `message` is taken over; field errors it may carry do not become entries of
  // the new body.
  e.Message = message.Text();
  e.Errors = std::move(fields);
  return Error(std::move(e));
}

Error NewError(int64_t code, std::string message) {
  return NewError({}, code, Error(std::move(message)));
}

namespace {

template <typename It>
std::string errorBody(It begin, It end) {
  if (begin == end) return "";
  // Only the first error is looked at for a JSON body. If it has one, the later errors are
  // dropped; if it is plain, a later ErrorJson is reduced to its text.
  if (const ErrorJson* j = AsJson(*begin)) return j->ToJson();
  std::vector<std::string> texts;
  for (It it = begin; it != end; ++it) {
    if (it->present()) texts.push_back(it->Text());
  }
  return failure::JSONBody(texts);
}

}  // namespace

std::string ErrorBody(std::initializer_list<Error> errors) {
  return errorBody(errors.begin(), errors.end());
}

std::string ErrorBody(const std::vector<Error>& errors) {
  return errorBody(errors.begin(), errors.end());
}

}  // namespace errors
