// The process-wide logger and the request logger: every line carries the time, the source
// position of the call, the request ID and the logged-in user; and the request-logging middleware.
//
// Log calls take any number of values, written in their default text form and joined with no
// separator, except that one blank goes between two neighbouring values of which neither is a
// text:  log.Info("cluster ", id, " is ", status)
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "web/web.hpp"

namespace uxlog {

using RequestID = std::string;
using LoggedInUser = std::string;

// Everything that carries a request context: model controllers, the controller connector,
// the scheduler and RequestLog itself.
class RequestContext {
 public:
  virtual ~RequestContext() = default;
  virtual std::string GetLoggedInUser() const = 0;
  virtual std::string GetRequestID() const = 0;
};

// A duration as Go prints it: "350ns", "1.5µs", "12.5ms", "1.5s", "2m3.25s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

namespace detail {

template <typename T>
concept TextLike = std::convertible_to<const T&, std::string_view>;
template <typename T>
concept HasText = requires(const T& v) {
  { v.Text() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasError = requires(const T& v) {
  { v.Error() } -> std::convertible_to<std::string>;
};
template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

std::string FloatText(double v);

}  // namespace detail

// One value of a log call, turned into its text form.
struct Value {
  std::string text;
  bool is_text = false;

  template <typename T>
    requires(!std::derived_from<std::decay_t<T>, Value>)
  Value(const T& v) {  // NOLINT: every value converts
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, std::nullptr_t>) {
      text = "<nil>";
    } else if constexpr (std::is_same_v<D, bool>) {
      text = v ? "true" : "false";
    } else if constexpr (std::is_same_v<D, char>) {
      text = std::string(1, v);
      is_text = true;
    } else if constexpr (detail::TextLike<T>) {
      text = std::string(std::string_view(v));
      is_text = true;
    } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
      if constexpr (std::is_enum_v<D>)
        text = std::to_string(static_cast<std::underlying_type_t<D>>(v));
      else
        text = std::to_string(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      text = detail::FloatText(static_cast<double>(v));
    } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
      text = FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    } else if constexpr (detail::HasText<T>) {
      text = v.Text();
    } else if constexpr (detail::HasError<T>) {
      text = v.Error();
    } else if constexpr (detail::Streamable<T>) {
      std::ostringstream os;
      os << v;
      text = os.str();
    } else {
      static_assert(sizeof(T) == 0, "this value has no text form for the log");
    }
  }
};

// The first value of a call also records where the call was made.
struct First : Value {
  template <typename T>
    requires(!std::derived_from<std::decay_t<T>, Value>)
  First(const T& v, std::source_location loc = std::source_location::current())  // NOLINT
      : Value(v), where(loc) {}
  std::source_location where;
};

// The format of an Errorf call, with where the call was made.
struct Format {
  Format(const char* f, std::source_location loc = std::source_location::current())  // NOLINT
      : text(f), where(loc) {}
  Format(std::string_view f, std::source_location loc = std::source_location::current())  // NOLINT
      : text(f), where(loc) {}
  Format(const std::string& f, std::source_location loc = std::source_location::current())  // NOLINT
      : text(f), where(loc) {}
  std::string text;
  std::source_location where;
};

enum class Level { Debug, Info, Warning, Error };

namespace detail {

// The values of one call joined as Join joins them, without building a list of them first:
// the first value's text is taken over, texts are appended as they are.
inline void AppendValue(std::string& out, bool& prev_text, const Value& v) {
  if (!v.is_text && !prev_text) out += ' ';
  out += v.text;
  prev_text = v.is_text;
}
template <typename T>
void AppendValue(std::string& out, bool& prev_text, const T& v) {
  if constexpr (TextLike<T> && !std::is_same_v<std::decay_t<T>, std::nullptr_t>) {
    out += std::string_view(v);
    prev_text = true;
  } else {
    AppendValue(out, prev_text, Value(v));
  }
}
template <typename... R>
std::string JoinAll(Value&& first, const R&... rest) {
  std::string out = std::move(first.text);
  [[maybe_unused]] bool prev_text = first.is_text;
  (AppendValue(out, prev_text, rest), ...);
  return out;
}

// Writes the line prefix of `where` followed by the message.
void WriteAt(Level level, const std::source_location& where, std::string_view message);

}  // namespace detail

// Values joined as Go's fmt.Sprint joins them.
std::string Join(const std::vector<Value>& values);
// A Go-style format ("%s", "%v", "%d", "%q", "%t", "%f", "%x", "%%" ...) filled from values.
std::string Sprintf(std::string_view format, const std::vector<Value>& values);
// "05/03/24 21:07:03 /models/cluster.cpp:40-> ": local time, the file's path after its last
// "jorv_api", the line.
std::string LinePrefix(const std::source_location& where);

// Writes one record at the level (the formatting of the whole line is done here). Records wait
// in a buffer of the calling thread and reach standard error a few milliseconds later, in the
// order the thread wrote them and never cut by another thread's; an error record writes the
// waiting records at once, and so do the end of the thread and the end of the process.
void Write(Level level, std::string_view message);
// Writes every waiting record now.
void Flush();

// Sets up the one process logger on standard error: key=value records, or the short coloured
// form when standard error is a terminal.
void Init();
// Sends every record's whole line to `sink` at once instead (tests); nullptr restores standard
// error.
void SetSinkForTest(void (*sink)(Level, std::string_view line));
// How long a record may wait before it is written (tests; a few milliseconds otherwise).
void SetFlushIntervalForTest(std::chrono::milliseconds interval);

// Package functions, for code with no request context.
template <typename... R>
void Info(First first, const R&... rest) {
  detail::WriteAt(Level::Info, first.where, detail::JoinAll(std::move(first), rest...));
}
template <typename... R>
void Warn(First first, const R&... rest) {
  detail::WriteAt(Level::Warning, first.where, detail::JoinAll(std::move(first), rest...));
}
template <typename... R>
void Error(First first, const R&... rest) {
  detail::WriteAt(Level::Error, first.where, detail::JoinAll(std::move(first), rest...));
}
template <typename... R>
void Debug(First first, const R&... rest) {
  detail::WriteAt(Level::Debug, first.where, detail::JoinAll(std::move(first), rest...));
}
template <typename... A>
void Errorf(Format format, const A&... args) {
  Write(Level::Error, Sprintf(LinePrefix(format.where) + format.text, {Value(args)...}));
}

// A logger for one request or job.
class RequestLog : public RequestContext {
 public:
  RequestLog() = default;
  RequestLog(std::string request_id, std::string user)
      : RequestID(std::move(request_id)), LoggedInUser(std::move(user)) {}

  std::string RequestID;
  std::string LoggedInUser;
  bool setLine = true;  // write the line prefix, request ID and user

  std::string GetLoggedInUser() const override { return LoggedInUser; }
  std::string GetRequestID() const override { return RequestID; }
  void SetLine(bool on) { setLine = on; }

  template <typename... R>
  void Info(First first, const R&... rest) const {
    emit(Level::Info, first.where, detail::JoinAll(std::move(first), rest...));
  }
  template <typename... R>
  void Warn(First first, const R&... rest) const {
    emit(Level::Warning, first.where, detail::JoinAll(std::move(first), rest...));
  }
  template <typename... R>
  void Error(First first, const R&... rest) const {
    emit(Level::Error, first.where, detail::JoinAll(std::move(first), rest...));
  }
  template <typename... R>
  void Debug(First first, const R&... rest) const {
    emit(Level::Debug, first.where, detail::JoinAll(std::move(first), rest...));
  }
  template <typename... A>
  void Errorf(Format format, const A&... args) const {
    Write(Level::Error, Sprintf(head(format.where) + format.text, {Value(args)...}));
  }

 private:
  std::string head(const std::source_location& where) const;
  void emit(Level level, const std::source_location& where, std::string_view msg) const;
};

// A logger with the request ID and user of any request context.
RequestLog NewRequestLog(const RequestContext& ctx);
// A logger from an HTTP request's "request_id" and "logged_user" headers (as HttpLogger
// sets them); empty texts when absent.
RequestLog NewRequestLogFor(const web::Request& r);

// Middleware: gives the request its "req-" ID, sets the request headers "request_id",
// "logged_user" and "logged_role" (replacing what the client sent) from the context values
// "User" and "Role", and logs the start and end lines of the request.
web::Handler HttpLogger(web::Handler next);

}  // namespace uxlog
