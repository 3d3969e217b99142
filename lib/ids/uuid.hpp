// Random version-4 UUIDs.
#pragma once

#include <string>

namespace uuid {

// A random RFC 4122 version-4 UUID in lower-case 8-4-4-4-12 text, drawn from the system's
// cryptographic random source; an empty text when that source fails.
std::string NewUUIDV4();

}  // namespace uuid
