#include "app/mode.hpp"

#include <mutex>

namespace models {

namespace {

std::mutex maintenanceMutex;
std::string jorvMode = "Normal";
int32_t nThreads = 0;

}  // namespace

bool SetJORVModeMaintenance() {
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  if (jorvMode == "Locked") return false;
  jorvMode = "Maintenance";
  return true;
}

bool UnSetJORVModeMaintenance() {
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  if (jorvMode == "Locked") return false;
  jorvMode = "Normal";
  return true;
}

bool SetJORVModeLocked() {
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  if (jorvMode == "Maintenance") return false;
  if (jorvMode == "Normal") {
    jorvMode = "Locked";
    nThreads = 1;
  } else {
    ++nThreads;
  }
  return true;
}

void UnSetJORVModeLocked() {
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  if (jorvMode == "Maintenance") return;
  --nThreads;
  if (nThreads <= 0) jorvMode = "Normal";
}

std::string GetJORVMode() {
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  return jorvMode;
}

bool IsMaintenanceMode() {
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  return jorvMode == "Maintenance";
}

ModeState GetJORVModeState() {
  std::lock_guard<std::mutex> lock(maintenanceMutex);
  return ModeState{jorvMode, nThreads};
}

}  // namespace models
