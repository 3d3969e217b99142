#include "os/volutils.hpp"

#include "os/process.hpp"
#include "log/uxlog.hpp"

namespace volutils {

namespace {

utils::Error runCp(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  uxlog::Debug("Running command: ", line);
  utils::CommandResult r = utils::RunCommand(argv, true, 0);
  if (r.err) {
    uxlog::Error("Command ", line, " failed: ", r.err.Text(), ": ", r.output);
    return r.err;
  }
  return utils::Error();
}

}  // namespace

utils::Error CopyFileTo(const std::string& src, const std::string& dst) {
  return runCp({"cp", "--", src, dst});
}

utils::Error CopyFolderTo(const std::string& src, const std::string& dst) {
  return runCp({"cp", "-rpf", "--", src + "/.", dst});
}

utils::Error RestoreMissingTo(const std::string& src, const std::string& dst) {
  return runCp({"cp", "-rpn", "--", src + "/.", dst});
}

}  // namespace volutils
