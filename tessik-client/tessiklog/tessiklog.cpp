/*
 * Puts a time and source position before each message and hands the line to uxlog; EmitFatal also
 * ends the process.
 */
#include "tessiklog/tessiklog.hpp"

#include <cstdlib>
#include <ctime>

namespace tessiklog {

std::string getLine(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (file.empty()) return "";
  // The 6 is the length of "client": "/src/tessik-client/push/hub.cpp" becomes "/push/hub.cpp". A
  // path without that word is kept whole.
  size_t pos = file.rfind("client");
  std::string_view rel = pos == std::string_view::npos ? file : file.substr(pos + 6);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%y %H:%M:%S ", &tm);
  std::string out = buf;
  out += rel;
  out += ':';
  out += std::to_string(where.line());
  out += "-> ";
  return out;
}

namespace detail {

void Emit(uxlog::Level level, const std::source_location& where, std::string_view message) {
  std::string line = getLine(where);
  line += message;
  uxlog::Write(level, line);
}

void EmitFatal(const std::source_location& where, std::string_view message) {
  std::string line = "FATAL ";
  line += getLine(where);
  line += message;
  uxlog::Write(uxlog::Level::Error, line);
  // _Exit runs no exit handlers or static destructors, so the flush has to come before it.
  uxlog::Flush();
  std::_Exit(1);
}

}  // namespace detail
}  // namespace tessiklog
