// Files and folders: existence, reading, appending, digests and copies, and the wording of file
// errors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/fd.hpp"
#include "errors/errors.hpp"

namespace os {

// "<op> <path>: <reason>" with the system's reason for err in lower case, the wording of the
// server's file errors ("open /etc/jorv-api.conf: no such file or directory").
std::string PathError(const std::string& op, const std::string& path, int err);
// The same with the system's reason as it stands ("open /x: No such file or directory"), the
// wording of the helpers below.
std::string SystemError(const std::string& op, const std::string& path, int err);

// False only when the path does not exist; any other failure to examine it counts as existing.
bool Exists(const std::string& path);
// Makes the folder with its missing parents when Exists is false.
base::Error CreateIfNotExists(const std::string& path, mode_t mode);
// True when the path exists and is not a folder.
bool FileExists(const std::string& path);
base::Result<std::string> ReadKeyfromFile(const std::string& path);
// 32 lower-case hex digits of the MD5 of the file's content.
base::Result<std::string> CalcMD5sum(const std::string& path);
// Appends text; the file is made with mode 0644 (before the umask) when missing.
base::Error AppendToFile(const std::string& text, const std::string& path);
// Copies a file's bytes; the destination is only created or truncated once the source is open.
base::Error Copy(const std::string& src, const std::string& dst);
base::Error CopySymLink(const std::string& src, const std::string& dst);
// Recursive copy keeping owners and modes; links are copied as links.
base::Error CopyDirectory(const std::string& src, const std::string& dst);

// Owns a file descriptor and closes it on every way out.
using Fd = base::Fd;

// Writes all n bytes, again after an interruption; a failure is worded for the path.
base::Error WriteAll(int fd, const char* data, size_t n, const std::string& path);

}  // namespace os
