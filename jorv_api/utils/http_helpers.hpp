// The JSON error format of every handler, the error value that model code returns, and the
// readers of route path variables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {
class Request;
class Response;
}  // namespace web

namespace utils {

// One rejected field of a request. JSON keys: "code", "message", "field", "detail".
struct FieldError {
  int64_t ErrorCode = 0;
  std::string Message;
  std::string Field;
  std::string Detail;
};

// The body of an error answer: {"code":..,"message":..,"errors":[FieldError...]}.
// It is also what a cluster controller answers on failure, so it can be read back.
struct ErrorJson {
  int64_t ErrorCode = 0;
  std::string Message;
  std::vector<FieldError> Errors;

  // The error's text: one block per field error, then the general code and message.
  std::string Error() const;
  // Compact JSON, keys in the order code, message, errors.
  std::string ToJson() const;
  // Reads an error body; nullopt when the text is not a JSON object of this shape
  // (an object holding at least "code" or "message" with the right types).
  static std::optional<ErrorJson> FromJson(std::string_view body);
};

// An error value, in the manner of Go's `error`: empty means "no error". It holds either a
// plain text or an ErrorJson. Copying is cheap.
class Error {
 public:
  Error() = default;
  Error(std::string text);  // NOLINT: a text converts to a plain error
  Error(const char* text);  // NOLINT
  Error(ErrorJson e);       // NOLINT: an ErrorJson is an error

  explicit operator bool() const { return present_; }
  bool present() const { return present_; }

  // The error's text (for an ErrorJson its Error()); empty for no error.
  std::string Text() const;
  // The ErrorJson held, or nullptr for a plain error or no error.
  const ErrorJson* AsJson() const { return json_.get(); }

 private:
  bool present_ = false;
  std::string text_;
  std::shared_ptr<const ErrorJson> json_;
};

// An ErrorJson with the given field errors (copied), code and the text of `message`.
Error NewError(std::vector<FieldError> fields, int64_t code, const Error& message);
// Shorthand for NewError({}, code, message).
Error NewError(int64_t code, std::string message);

// The body HttpError writes for these errors: "" for none; the first error's JSON when it is
// an ErrorJson; else {"errors":[texts of the present errors],"result":"FAILURE"}.
std::string ErrorBody(std::initializer_list<Error> errors);
std::string ErrorBody(const std::vector<Error>& errors);

// Writes status and ErrorBody(errors). The JSON content type comes from the middleware chain.
void HttpError(web::Response& w, int status, std::initializer_list<Error> errors = {});
void HttpError(web::Response& w, int status, const std::vector<Error>& errors);

// Appends text as a JSON string (quoted, escaped as nlohmann::json escapes it).
void AppendJsonString(std::string& out, std::string_view text);

// Writes status and a JSON body (compact).
void WriteJSON(web::Response& w, int status, const std::string& body);

// Parses an unsigned decimal below 2^32: digits only (leading zeros allowed), no sign or blanks.
std::pair<uint32_t, Error> ParseUint32(std::string_view text);

// The named path variable of the matched route as a number below 2^32, or an error
// ("the parameter <name> does not exist", or the parse error that names the text).
std::pair<uint32_t, Error> GetUintParam(const web::Request& r, std::string_view name);
// The named path variable as matched, or the "does not exist" error.
std::pair<std::string, Error> GetStringParam(const web::Request& r, std::string_view name);

}  // namespace utils
