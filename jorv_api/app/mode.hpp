// The server mode: "Normal", "Maintenance" (set by an operator) and "Locked" (counted: one or
// more long changing operations run). Held in memory only; every start begins in "Normal".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace app {

enum class ServerMode { Normal, Maintenance, Locked };
// "Normal", "Maintenance" or "Locked".
std::string_view ServerModeText(ServerMode m);

// "Normal" -> "Maintenance" (true); already "Maintenance" (true); "Locked" unchanged (false).
bool SetJORVModeMaintenance();
// "Maintenance" -> "Normal" (true); already "Normal" (true); "Locked" unchanged (false).
bool UnSetJORVModeMaintenance();
// "Normal" -> "Locked" with the counter at 1; in "Locked" the counter grows by one; in
// "Maintenance" nothing changes. Returns whether the call was counted: only a counted call may
// be matched by UnSetJORVModeLocked (LockedMode does this for you).
bool SetJORVModeLocked();
// In "Maintenance" nothing changes; otherwise the counter drops by one and at 0 or less the
// mode becomes "Normal".
void UnSetJORVModeLocked();

// The mode, read under the mode's lock.
ServerMode GetServerMode();
// Its text.
std::string GetJORVMode();
bool IsMaintenanceMode();

// A snapshot of mode and counter, for tests and diagnostics.
struct ModeState {
  std::string mode;
  int32_t threads;
};
ModeState GetJORVModeState();

// Brackets a long changing operation: enters "Locked" when constructed and leaves it when
// destroyed, on every way out. A bracket opened while the server was in "Maintenance" was not
// counted, so it does not release anyone else's count when it ends.
class LockedMode {
 public:
  LockedMode() : counted_(SetJORVModeLocked()) {}
  ~LockedMode() {
    if (counted_) UnSetJORVModeLocked();
  }
  LockedMode(const LockedMode&) = delete;
  LockedMode& operator=(const LockedMode&) = delete;
  bool counted() const { return counted_; }

 private:
  bool counted_;
};

}  // namespace app
