// Copies through the cp command (no shell).
#pragma once

#include <string>

#include "errors/errors.hpp"

namespace os {

// cp <src> <dst>.
base::Error CopyFileTo(const std::string& src, const std::string& dst);
// Copies the content of src into dst recursively, keeping modes, owners and times
// (cp -rpf <src>/. <dst>): existing files are replaced.
base::Error CopyFolderTo(const std::string& src, const std::string& dst);
// The same copy, but a file already present in dst is never replaced: only what dst lacks is
// restored from src (cp -rpn <src>/. <dst>).
base::Error RestoreMissingTo(const std::string& src, const std::string& dst);

}  // namespace os
