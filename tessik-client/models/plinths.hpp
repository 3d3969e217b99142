// Downloading, checking and installing a message's package (Plinth). Both answer at once and
// leave the work to a background task; one message has at most one such task at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "db/json.hpp"

namespace models {

struct Answer {
  db::Json message;  // the served message
  int status = 202;
  base::Error err;
};

struct PLINTHCtrls {
  static Answer Download(uint32_t messageID);
  static Answer Upgrade(uint32_t messageID);
};

// Run once at start, before serving: a download or an installation that the last stop cut
// short ends whole or failed (shown on its message), and partial files are removed.
void RepairAtStart();

// The archive's file name: the last element of the address's path. Names that are no file
// ("", "/", ".", "..") are an error.
base::Result<std::string> ArchiveName(const std::string& url);

// Whether the file's MD5 or SHA-256 (lower-case hexadecimal) is `expected`.
bool validateChecksum(const std::string& filename, const std::string& expected, const std::string& folder);

}  // namespace models
