// The error value and the result type that every library and program of the project shares.
//
// Errors are values: a function that can fail returns an Error (empty on success) or a
// Result<T> that holds the value and the error side by side, so callers write
//
//   auto [user, err] = GetUser(h, id);
//   if (err) return {{}, err};
//
// An Error is a text, optionally with a numeric code (a database error number, say), a
// "not found" mark for reads that matched nothing, and a structured detail (such as the JSON
// error body a peer answered with) that layers above this one define.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base {

// The cause text of a one-row read that matched no row.
inline constexpr std::string_view kRecordNotFound = "record not found";

// A structured error that knows its own text. Derive from it to carry more than a text in an
// Error; Error::As<D>() gives it back.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
  virtual std::string Text() const = 0;
};

class Error {
 public:
  Error() = default;
  Error(std::string text) : present_(true), text_(std::move(text)) {}  // NOLINT: a text is an error
  Error(const char* text) : present_(true), text_(text ? text : "") {}  // NOLINT
  Error(std::string text, unsigned code, bool not_found = false)
      : present_(true), not_found_(not_found), code_(code), text_(std::move(text)) {}
  // A structured detail is an error, and its text is the detail's.
  template <class D>
    requires std::derived_from<std::decay_t<D>, ErrorDetail>
  Error(D&& detail)  // NOLINT
      : present_(true), detail_(std::make_shared<const std::decay_t<D>>(std::forward<D>(detail))) {}

  // The error of a one-row read that matched nothing.
  static Error NotFound() { return Error(std::string(kRecordNotFound), 0, true); }

  explicit operator bool() const { return present_; }
  bool present() const { return present_; }

  // The error's text (a detail's own text); empty for no error.
  std::string Text() const { return detail_ ? detail_->Text() : text_; }
  // The code given at construction (0: none).
  unsigned Code() const { return code_; }
  bool IsNotFound() const { return not_found_; }
  // A duplicate key (MariaDB's 1062): the row's ID or a UNIQUE column is taken.
  bool IsDuplicate() const { return code_ == 1062; }

  // The status a protocol layer answers this failure with (an HTTP status, say); 0 when the
  // failure names none and the answering layer decides.
  int Status() const { return status_; }
  // A copy that names the status to answer with.
  Error WithStatus(int status) const {
    Error e = *this;
    e.status_ = status;
    return e;
  }

  // The detail when it is a D, else nullptr.
  template <class D>
  const D* As() const {
    return dynamic_cast<const D*>(detail_.get());
  }

 private:
  bool present_ = false;
  bool not_found_ = false;
  unsigned code_ = 0;
  int status_ = 0;
  std::string text_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// A value together with the error that stands in its place on failure. `value` is meaningful
// only when `err` is empty (it is value-initialised otherwise, unless a function says more).
template <class T>
struct Result {
  T value{};
  Error err;

  bool ok() const { return !err; }
};

// A Result for functions that give back nothing but their error.
struct Empty {};

}  // namespace base
