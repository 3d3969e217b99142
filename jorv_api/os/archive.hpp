// Unpacking archives into a folder.
#pragma once

#include <string>

#include "errors/errors.hpp"

namespace os {

// Extracts a gzip-compressed tar archive into dest. Every entry must stay inside dest; links,
// devices and pipes stop the extraction with "ExtractTarGz: uknown type". A damaged archive is
// an error returned to the caller.
base::Error DecompressFile(const std::string& archive, const std::string& dest);

}  // namespace os
