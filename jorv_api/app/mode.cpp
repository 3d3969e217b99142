/*
 * Keeps one process-wide mode and a count of locked operations under one mutex, so each transition
 * tests and changes them in one step. Maintenance and Locked exclude each other: neither can be
 * entered from the other, only by way of Normal.
 */
#include "app/mode.hpp"

#include <mutex>

namespace app {

namespace {

std::mutex maintenanceMutex;
ServerMode jorvMode = ServerMode::Normal;
int32_t nThreads = 0;

}  // namespace

std::string_view ServerModeText(ServerMode m) {
  switch (m) {
    case ServerMode::Normal: return "Normal";
    case ServerMode::Maintenance: return "Maintenance";
    case ServerMode::Locked: return "Locked";
  }
  return "Normal";
}

bool SetJORVModeMaintenance() {
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  if (jorvMode == ServerMode::Locked) return false;
  jorvMode = ServerMode::Maintenance;
  return true;
}

bool UnSetJORVModeMaintenance() {
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  if (jorvMode == ServerMode::Locked) return false;
  jorvMode = ServerMode::Normal;
  return true;
}

bool SetJORVModeLocked() {
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  if (jorvMode == ServerMode::Maintenance) return false;
  if (jorvMode == ServerMode::Normal) {
    jorvMode = ServerMode::Locked;
    // Set to 1, not raised by one: an unmatched release may have left the count at -1, and raising
    // that would give 0 while an operation runs.
    nThreads = 1;
  } else {
    ++nThreads;
  }
  return true;
}

void UnSetJORVModeLocked() {
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  if (jorvMode == ServerMode::Maintenance) return;
  --nThreads;
  if (nThreads <= 0) jorvMode = ServerMode::Normal;
}

ServerMode GetServerMode() {
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  return jorvMode;
}

std::string GetJORVMode() { return std::string(ServerModeText(GetServerMode())); }

bool IsMaintenanceMode() { return GetServerMode() == ServerMode::Maintenance; }

ModeState GetJORVModeState() {
  // Both values are read under one lock, so they belong to the same moment.
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  return ModeState{std::string(ServerModeText(jorvMode)), nThreads};
}

}  // namespace app
