/*
 * Each copy builds a cp argument list and hands it to runCp, which runs it without a time limit,
 * logs a failure with cp's own output and returns the error.
 */
#include "os/volutils.hpp"

#include "os/process.hpp"
#include "log/uxlog.hpp"

namespace os {

namespace {

base::Error runCp(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  uxlog::Debug("Running command: ", line);
  os::CommandResult r = os::RunCommand(argv, true, 0);
  if (r.err) {
    uxlog::Error("Command ", line, " failed: ", r.err.Text(), ": ", r.output);
    return r.err;
  }
  return base::Error();
}

}  // namespace

base::Error CopyFileTo(const std::string& src, const std::string& dst) {
  // The -- keeps a path that starts with a dash from being read as an option.
  return runCp({"cp", "--", src, dst});
}

base::Error CopyFolderTo(const std::string& src, const std::string& dst) {
  return runCp({"cp", "-rpf", "--", src + "/.", dst});
}

base::Error RestoreMissingTo(const std::string& src, const std::string& dst) {
  return runCp({"cp", "-rpn", "--", src + "/.", dst});
}

}  // namespace os
