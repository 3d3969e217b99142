// The error vocabulary of the product: the shared error value, and the JSON error body that
// handlers answer with and that cluster controllers answer on failure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace errors {

using base::Error;
template <class T>
using Result = base::Result<T>;

// One rejected field of a request. JSON keys: "code", "message", "field", "detail".
struct FieldError {
  int64_t ErrorCode = 0;
  std::string Message;
  std::string Field;
  std::string Detail;
};

// The body of an error answer: {"code":..,"message":..,"errors":[FieldError...]}.
// It is also what a cluster controller answers on failure, so it can be read back.
struct ErrorJson : base::ErrorDetail {
  int64_t ErrorCode = 0;
  std::string Message;
  std::vector<FieldError> Errors;

  // The error's text: one block per field error, then the general code and message.
  std::string Error() const;
  std::string Text() const override { return Error(); }
  // Compact JSON, keys in the order code, message, errors.
  std::string ToJson() const;
  // Reads an error body; nullopt when the text is not a JSON object of this shape
  // (an object holding at least "code" or "message" with the right types).
  static std::optional<ErrorJson> FromJson(std::string_view body);
};

// An ErrorJson with the given field errors (copied), code and the text of `message`.
Error NewError(std::vector<FieldError> fields, int64_t code, const Error& message);
// Shorthand for NewError({}, code, message).
Error NewError(int64_t code, std::string message);

// A refusal: the error answered with `status` and the body {"code":..,"message":..}.
inline Error Refuse(int status, int64_t code, std::string message) {
  return NewError(code, std::move(message)).WithStatus(status);
}

// The body HttpError writes for these errors: "" for none; the first error's JSON when it is
// an ErrorJson; else {"errors":[texts of the present errors],"result":"FAILURE"}.
std::string ErrorBody(std::initializer_list<Error> errors);
std::string ErrorBody(const std::vector<Error>& errors);

// The ErrorJson an error carries, or nullptr for a plain error or no error.
inline const ErrorJson* AsJson(const Error& e) { return e.As<ErrorJson>(); }

}  // namespace errors
