// The check of a template archive's members before anything of it is unpacked.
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

}  // namespace models
