// The element actions a package names by text, their dispatcher, and the installed version.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace models {

struct InstalledVersion {
  std::string version;
};

// Where an element's actions run, decided by its name and the action's function.
struct ActionFlags {
  bool installationDisk = false;  // on the installation disk of every storage node
  bool copyToSecondaries = false; // locally, then into every secondary node's controller disk
  bool detachedScript = false;    // a script started locally and not waited for
};
ActionFlags FlagsFor(const std::string& elementName, const std::string& function);

// The parameters of an action from its file name and parameter text. A copy whose file name
// or destination folder would leave its place is an error.
base::Result<std::vector<std::string>> ActionParameters(uint32_t plinthID, const std::string& function,
                                                        const std::string& filename, const std::string& parameter);

struct ActionCtrls {
  static base::Error CopyFileAction(const std::string& addr, int port, const std::string& src, const std::string& dst);
  static base::Error CopyDirAction(const std::string& addr, int port, const std::string& src, const std::string& dst);
  static base::Error PerformCustomScriptAction(const std::string& addr, int port, const std::string& command);
  static base::Error PerformUpdateSQLAction(const std::string& addr, int port, const std::string& sql);
  static base::Error StopService(const std::string& addr, int port, const std::string& name);
  static base::Error StartService(const std::string& addr, int port, const std::string& name);

  static InstalledVersion GetInstalledVersion();
  static base::Error SetInstalledVersion(const std::string& version);
  // Removes what a stop in the middle of SetInstalledVersion left beside the file.
  static void RemovePartialVersion();

  // Runs one action where its flags say. `onDetachedFailure` is told the error of a detached
  // script that failed.
  static base::Error RunAction(const std::string& function, const std::vector<std::string>& params,
                               const ActionFlags& flags,
                               const std::function<void(const base::Error&)>& onDetachedFailure = {});
};

// Moves a copy action's destination aside to its name with ".back" appended.
void backupFile(const std::string& function, const std::vector<std::string>& params);
base::Error localCopyDir(const std::string& src, const std::string& dst);

}  // namespace models
