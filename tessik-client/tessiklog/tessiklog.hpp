// The service's logger: leveled records on standard error (through the shared uxlog writer),
// each message led by "dd/mm/yy hh:mm:ss /path/below/the/program:line-> ".
//
//   tessiklog::Info("Download PLINTH with ID ", id);
//
// Values are joined as uxlog joins them: texts with nothing between them, so callers put the
// blanks into their texts.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "log/uxlog.hpp"

namespace tessiklog {

// The prefix of a call made at `where`: local time, the source path behind the last "client"
// of the file's path, the line and "-> ".
std::string getLine(const std::source_location& where);

namespace detail {
void Emit(uxlog::Level level, const std::source_location& where, std::string_view message);
[[noreturn]] void EmitFatal(const std::source_location& where, std::string_view message);
}  // namespace detail

template <typename... R>
void Info(uxlog::First first, const R&... rest) {
  detail::Emit(uxlog::Level::Info, first.where, uxlog::detail::JoinAll(std::move(first), rest...));
}
template <typename... R>
void Warn(uxlog::First first, const R&... rest) {
  detail::Emit(uxlog::Level::Warning, first.where, uxlog::detail::JoinAll(std::move(first), rest...));
}
template <typename... R>
void Error(uxlog::First first, const R&... rest) {
  detail::Emit(uxlog::Level::Error, first.where, uxlog::detail::JoinAll(std::move(first), rest...));
}
template <typename... R>
void Debug(uxlog::First first, const R&... rest) {
  detail::Emit(uxlog::Level::Debug, first.where, uxlog::detail::JoinAll(std::move(first), rest...));
}
// Writes the record, then ends the program with status 1.
template <typename... R>
[[noreturn]] void Fatal(uxlog::First first, const R&... rest) {
  detail::EmitFatal(first.where, uxlog::detail::JoinAll(std::move(first), rest...));
}

}  // namespace tessiklog
