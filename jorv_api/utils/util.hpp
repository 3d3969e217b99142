// Small system helpers: random texts, RSA keys, files and folders, archives, digests, running
// commands, and the host's own addresses. None keeps state or takes a lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/http_helpers.hpp"

struct evp_pkey_st;

namespace utils {

// --- random texts ---------------------------------------------------------------------------
// n characters of "a".."z", "A".."Z", "1".."9", each drawn uniformly from the cryptographic random
// source. Only for secrets (session key, token secret). Empty when the source fails.
std::string RandSeq(size_t n);
// Seeds the process's general pseudo-random generator (never used for secrets).
void SeedGeneralRandom(uint64_t seed);
// The general generator's next non-negative 63-bit number; safe to call from many threads.
int64_t GeneralRandInt63();
// n letters of the 52-letter alphabet from the general generator.
std::string RandStringBytesRmndr(size_t n);

// --- RSA keys -------------------------------------------------------------------------------
struct PrivateKeyDeleter {
  void operator()(evp_pkey_st* k) const;
};
using PrivateKey = std::unique_ptr<evp_pkey_st, PrivateKeyDeleter>;
// A new two-prime RSA key of that many bits, checked after generation.
base::Result<PrivateKey> GeneratePrivateKey(int bits);
// PKCS#1 DER in one unencrypted PEM block "RSA PRIVATE KEY".
std::string EncodePrivateKeyToPEM(const PrivateKey& key);
// The OpenSSH authorized-keys line of the key's public half: "ssh-rsa <base64>\n".
base::Result<std::string> GeneratePublicKey(const PrivateKey& key);

// --- files and folders ----------------------------------------------------------------------
// "<op> <path>: <reason>" with the system's reason for err in lower case, the wording of the
// server's file errors ("open /etc/jorv-api.conf: no such file or directory").
std::string PathError(const std::string& op, const std::string& path, int err);
// False only when the path does not exist; any other failure to examine it counts as existing.
bool Exists(const std::string& path);
// Makes the folder with its missing parents when Exists is false.
Error CreateIfNotExists(const std::string& path, mode_t mode);
// True when the path exists and is not a folder.
bool FileExists(const std::string& path);
base::Result<std::string> ReadKeyfromFile(const std::string& path);
// 32 lower-case hex digits of the MD5 of the file's content.
base::Result<std::string> CalcMD5sum(const std::string& path);
// Appends text; the file is made with mode 0644 (before the umask) when missing.
Error AppendToFile(const std::string& text, const std::string& path);
// Copies a file's bytes; the destination is only created or truncated once the source is open.
Error Copy(const std::string& src, const std::string& dst);
Error CopySymLink(const std::string& src, const std::string& dst);
// Recursive copy keeping owners and modes; links are copied as links.
Error CopyDirectory(const std::string& src, const std::string& dst);
// Extracts a gzip-compressed tar archive into dest. Every entry must stay inside dest; links,
// devices and pipes stop the extraction with "ExtractTarGz: uknown type". A damaged archive is
// an error returned to the caller.
Error DecompressFile(const std::string& archive, const std::string& dest);

// --- commands -------------------------------------------------------------------------------
struct CommandResult {
  int exit_status = -1;   // the exit status, or -1 when it did not run or was killed
  std::string output;     // standard output (and standard error when merged)
  Error err;              // present when the command could not run or did not exit with 0
};
// Runs argv[0] found on PATH with the arguments (no shell). Standard error joins the output when
// merge_stderr is set. timeout_seconds > 0 kills the command when it runs longer.
CommandResult RunCommand(const std::vector<std::string>& argv, bool merge_stderr = true,
                         int timeout_seconds = 0);

// --- the host's addresses -------------------------------------------------------------------
// GET of the instance-metadata paths with curl, at most 3 s; an HTTP error status is a failure.
base::Result<std::string> GetPublicAWSIPAddress();
base::Result<std::string> GetPublicDomain();
base::Result<std::string> GetInstanceID();
// The metadata address, else the first IPv4 address of the configured interface.
base::Result<std::string> GetPublicIPAddress();
// First non-loopback IPv4 address of an up, non-loopback interface of that name ("*": any).
base::Result<std::string> GetPublicIfaceIPAddress(const std::string& iface);
// Hardware address of the interface holding the host's IPv4 address, "aa:bb:..".
base::Result<std::string> GetMacAddress();

}  // namespace utils
