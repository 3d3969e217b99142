// The check of a template archive's members, and its unpacking by the same reading.
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.hpp"

namespace models {

// Checks an archive's members before it is unpacked: every member must stay below `top` (the
// one top folder, when not empty) and inside the folder it is unpacked into, links must be
// relative without "..", hard links are refused, the unpacked size may be at most maxBytes and
// the members at most maxMembers. The refusal names the member.
base::Error CheckArchive(const std::string& archive, const std::string& top, int64_t maxBytes, int64_t maxMembers);

// Unpacks the archive into the folder `dest` (which exists) as CheckArchive reads it: each
// member is checked and then written exactly as the check saw it, so no header that the check
// passes over (a pax global header, say) can change a name or a link's target on the way to
// disk. Nothing is followed through a link. On a refusal or failure what was written so far
// stays in `dest`, for the caller to remove.
base::Error UnpackArchive(const std::string& archive, const std::string& top, int64_t maxBytes, int64_t maxMembers,
                          const std::string& dest);

}  // namespace models
