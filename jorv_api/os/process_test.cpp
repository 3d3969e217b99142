/*
 * Runs real programs through the os command functions and checks exit status, output and error for
 * each outcome: success, a non-zero exit, a time-out and a program that does not exist.
 */
#include "os/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "os/test_folder.hpp"

namespace {

TEST(Commands, ArgvWithoutShellAndTimeOut) {
  // A shell would end the command at the semicolon; getting the text back whole shows that it
  // reached printf as one argument.
  os::CommandResult r = os::RunCommand({"printf", "%s", "a b; echo injected"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "a b; echo injected");
  r = os::RunCommand({"false"});
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.exit_status, 1);
  r = os::RunCommand({"sleep", "5"}, true, 1);
  EXPECT_TRUE(r.err);
  r = os::RunCommand({"/no/such/program"});
  EXPECT_TRUE(r.err);
}

TEST(Commands, OutputToAFileAndStartedCommands) {
  os::testing::TempDir dir;
  const std::string out = dir / "out";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Standard output goes to the file as it comes; standard error is what the result holds.
  os::CommandResult r = os::RunCommandToFd({"sh", "-c", "printf dump; printf oops >&2; exit 3"}, fd);
  ::close(fd);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.output, "oops");
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "dump");

  EXPECT_TRUE(os::StartCommand({"/no/such/program"}));
  const std::string mark = dir / "mark";
  ASSERT_FALSE(os::StartCommand({"touch", mark}));
  // StartCommand does not wait, so the file appears some time later: 400 polls of 10 ms give touch
  // about four seconds.
  for (int i = 0; i < 400 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(mark));
}

}  // namespace
