// Helpers shared by the sources of lib/web (not part of its interface).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "web/web.hpp"

namespace web::detail {

// %XX escapes decoded; with plus_is_space also "+" as a blank (query strings).
std::string PercentDecode(std::string_view s, bool plus_is_space);
// Fills r.path (decoded) and r.raw_query from a request target.
void SplitTarget(std::string_view target, Request& r);

// What HandOff() returns: a type of its own, so that the router can tell whether a chain holds
// it (such a chain has its body read only once the part before the hand-off let it pass).
struct HandOffMiddleware {
  Handler operator()(Handler next) const;
};

// A body that the handler reads from the connection as it arrives (a streaming route).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual long Read(char* buf, size_t n) = 0;
  // Whether the whole body has been read.
  virtual bool Done() const = 0;
};

}  // namespace web::detail
