// Files of the packages: digests, unpacking, copies and path checks.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace os {

struct Checksums {
  std::string md5;     // lower-case hexadecimal
  std::string sha256;  // lower-case hexadecimal
};

// MD5 and SHA-256 of a file's whole content.
base::Result<Checksums> CalcChecksum(const std::string& path);

// Unpacks the gzip-compressed tar archive at `archive` into `dest` (made with its parents).
// Only regular files and folders are taken: any other entry stops the unpacking with
// "ExtractTarGz: uknown type". An entry whose path would land outside `dest` (absolute, or
// climbing out with "..") is refused. A file that exists already is replaced, never appended
// to. The setuid, setgid and sticky bits of entries are dropped.
base::Error DecompressFile(const std::string& archive, const std::string& dest);

// Copies one regular file; the destination gets the source's permission bits (without setuid,
// setgid and sticky) and is replaced when it exists. A source that is no regular file fails with
// its path followed by "is not a regular file".
base::Error CopyFile(const std::string& src, const std::string& dst);

// Whether `rel` is a relative path that stays below the folder it is joined to: not empty, not
// absolute, no ".." segment.
bool IsContainedRelative(std::string_view rel);

// Whether `p` is an absolute path without "." or ".." segments.
bool IsCleanAbsolute(std::string_view p);

// Whether `path`, with every symbolic link on its way resolved (also its last one), is the folder
// `root` or lies below it. A `root` that does not exist holds nothing.
bool LiesInside(const std::string& path, const std::string& root);

}  // namespace os
