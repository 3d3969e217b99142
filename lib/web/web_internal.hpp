// Helpers shared by the sources of lib/web (not part of its interface).
#pragma once

#include <string>
#include <string_view>

#include "web/web.hpp"

namespace web::detail {

// %XX escapes decoded; with plus_is_space also "+" as a blank (query strings).
std::string PercentDecode(std::string_view s, bool plus_is_space);
// Fills r.path (decoded) and r.raw_query from a request target.
void SplitTarget(std::string_view target, Request& r);

}  // namespace web::detail
