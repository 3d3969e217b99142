#include "os/process.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Commands, ArgvWithoutShellAndTimeOut) {
  utils::CommandResult r = utils::RunCommand({"printf", "%s", "a b; echo injected"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "a b; echo injected");
  r = utils::RunCommand({"false"});
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.exit_status, 1);
  r = utils::RunCommand({"sleep", "5"}, true, 1);
  EXPECT_TRUE(r.err);
  r = utils::RunCommand({"/no/such/program"});
  EXPECT_TRUE(r.err);
}

}  // namespace
