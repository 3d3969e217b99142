// Digests of a file's whole content, as lower-case hexadecimal:
//
//   auto d = digest::OfFile("/srv/pkg.tar.gz", {digest::Algorithm::MD5, digest::Algorithm::SHA256});
//   if (d.err) return d.err;          // "open /srv/pkg.tar.gz: No such file or directory"
//   const std::string& md5 = d.value[0], &sha256 = d.value[1];
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace digest {

enum class Algorithm { MD5, SHA256 };

// One digest per algorithm, in the order asked for; the file is read once. Failures read
// "open <path>: <reason>" and "read <path>: <reason>" with the system's reason as it stands.
base::Result<std::vector<std::string>> OfFile(const std::string& path, std::initializer_list<Algorithm> algorithms);

}  // namespace digest
