// The waits of the AWS bring-up that callers and tests reach (the sequence itself is
// RunBringUp, aws_build.hpp).
#pragma once

#include <cstdint>
#include <functional>

#include "app/context.hpp"

namespace models {

// The root prompt on the controller's console: `shown` is tried once and, while it fails, up to
// `retries` more times, one minute apart on the context's clock. Whether it was shown.
bool WaitControllerPrompt(app::Context& ctx, int64_t retries, const std::function<bool()>& shown);

}  // namespace models
