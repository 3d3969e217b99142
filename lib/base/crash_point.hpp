// Fault injection for the crash tests: a named point in a write road where a test can make the
// process die at once, as kill -9 or a power loss would stop it there.
//
// Armed only in a build made with JORV_CRASH_POINTS (the test build); elsewhere CrashPoint does
// nothing. When armed, the environment variable JORV_CRASH_POINT names one point, optionally
// with the pass at which to die: "templates.upload.unpacked" dies at the first pass,
// "templates.upload.file_row@3" at the third. The process then raises SIGKILL: no destructor,
// atexit handler or buffered write runs, which is the point.
//
//   base::CrashPoint("backups.dump.written");
#pragma once

#include <string_view>

namespace base {

void CrashPoint(std::string_view name);

// Whether this build arms the points (the crash tests need it).
bool CrashPointsArmed();

}  // namespace base
