// The controller step's wait for root's prompt on the controller console, on the test clock:
// one minute between tries, none after the last.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/test_clock.hpp"
#include "models/aws_clusters/aws_bringup.hpp"

namespace models {
namespace {

TEST(ControllerPrompt, TriesAreOneMinuteApart) {
  struct Case {
    int64_t retries;
    int shownAt;  // the try that shows the prompt (1 = the first); 0: never
    bool shown;
    int tries;
  };
  const Case cases[] = {
      {3, 1, true, 1}, {3, 3, true, 3}, {3, 0, false, 4}, {0, 0, false, 1}, {1, 2, true, 2},
  };
  for (const auto& c : cases) {
    app::TestClock clock;
    std::vector<std::chrono::milliseconds> pauses;
    int tries = 0;
    clock.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
    app::Context ctx = app::Context::Job("req-prompt");
    bool shown = WaitControllerPrompt(ctx, c.retries, [&] { return ++tries == c.shownAt; });
    SCOPED_TRACE(testing::Message() << "retries " << c.retries << ", shown at " << c.shownAt);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.tries - 1, std::chrono::minutes(1)));
  }
}

}  // namespace
}  // namespace models
