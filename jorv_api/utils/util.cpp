/*
 * Gives the server its operating-system helpers: random texts, RSA key pairs, file and archive
 * work, running commands, and finding the host's own addresses. Failures mostly travel back as
 * Error values built at the failing call, while descriptors, OpenSSL objects and address lists sit
 * in owners that free them on early returns. The general random generator is the one piece of
 * mutable state kept here, and a mutex guards it; interface names and the metadata URL come from
 * confs::Conf. The metadata lookups go through RunCommand, and the recursive copy and the
 * extraction share the same folder-making and write helpers.
 */
#include "utils/util.hpp"

#include <arpa/inet.h>
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "confs/confs.hpp"

// Handed to posix_spawnp in RunCommand, so that commands inherit the server's environment.
extern char** environ;

namespace utils {

// Takes the error number as an argument, so the caller must pick up errno before another call can
// change it. With ENOENT the system's "No such file or directory" becomes "no such file or
// directory".
std::string PathError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char can hold.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return op + " " + path + ": " + reason;
}

namespace {

// Like PathError, but keeps the capital letter of the system's reason; the helpers below report
// with this form.
std::string sysError(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  // A negative number means that nothing is owned, so a failed open can be stored here and the
  // destructor skips it.
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Not copyable, since two owners would close the same number twice, and the second close could
  // hit a descriptor another thread has just opened.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Hands ownership to the caller and leaves -1 behind. It is used where the result of close must
  // be checked, or where the close must come before the end of the scope.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Loops because write may take only part of the data: with 10 bytes of which 4 are taken, data
// moves on by 4 and n drops to 6. With n of 0 it returns success without calling write. The path
// serves only the error text.
Error writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

// Guards generalGen, which is not safe for concurrent use; lock it for each access.
std::mutex generalMx;
// Fixed starting seed: the sequence repeats from run to run until SeedGeneralRandom is called.
std::mt19937_64 generalGen(1);

}  // namespace

// --- random texts ---------------------------------------------------------------------------

std::string RandSeq(size_t n) {
  // The digit 0 is left out, giving 26 + 26 + 9 = 61 characters. Changing this set means
  // recomputing the rejection limit in the loop below.
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789";
  constexpr unsigned kCount = sizeof kLetters - 1;  // 61
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char b[64];
    // A failure drops the characters gathered so far, so for n above 0 an empty result is the
    // caller's only sign of it.
    if (RAND_bytes(b, sizeof b) != 1) return std::string();
    for (unsigned char c : b) {
      // Rejection sampling keeps the draw uniform: 244 = 4 * 61.
      if (c >= 244) continue;
      // Each character is reached by exactly four byte values. The highest accepted byte, 243,
      // gives 243 % 61 = 60, the final "9"; accepting 244 would give "a" a fifth chance.
      out += kLetters[c % kCount];
      if (out.size() == n) break;
    }
  }
  return out;
}

// The same seed reproduces the same sequence, provided that no other thread draws in between.
void SeedGeneralRandom(uint64_t seed) {
  std::lock_guard<std::mutex> lock(generalMx);
  generalGen.seed(seed);
}

int64_t GeneralRandInt63() {
  std::lock_guard<std::mutex> lock(generalMx);
  // Dropping one bit keeps the cast from turning negative: the largest draw, 2^64 - 1, becomes
  // 2^63 - 1, the top of int64_t.
  return static_cast<int64_t>(generalGen() >> 1);
}

std::string RandStringBytesRmndr(size_t n) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  out.reserve(n);
  // The lock is taken anew for each letter, so concurrent callers share out the sequence between
  // them. A draw of 27 picks "B".
  for (size_t i = 0; i < n; ++i) out += kLetters[GeneralRandInt63() % 52];
  return out;
}

// --- RSA keys -------------------------------------------------------------------------------

void PrivateKeyDeleter::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

base::Result<PrivateKey> GeneratePrivateKey(int bits) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!raw) return {PrivateKey(), Error("crypto/rsa: key generation failed")};
  // Ownership is taken before the checks, so a key that fails them is freed on return; raw stays
  // usable as a borrowed pointer.
  PrivateKey key(raw);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr), &EVP_PKEY_CTX_free);
  // The private and public halves are checked separately, and both must pass before the key is
  // handed out.
  if (!ctx || EVP_PKEY_private_check(ctx.get()) != 1 || EVP_PKEY_public_check(ctx.get()) != 1) {
    return {PrivateKey(), Error("crypto/rsa: generated key failed validation")};
  }
  return {std::move(key), Error()};
}

// Reports no reason for failure: a null key, a missing encoder and a failed encoding all give an
// empty string, which callers must check for.
std::string EncodePrivateKeyToPEM(const PrivateKey& key) {
  if (!key) return std::string();
  // "type-specific" selects the traditional RSA structure, whose PEM header is "RSA PRIVATE KEY";
  // the PKCS#8 structure would be headed "PRIVATE KEY".
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                    "type-specific", nullptr),
      &OSSL_ENCODER_CTX_free);
  if (!enc) return std::string();
  // Starting from null makes OpenSSL allocate the buffer, which this function must then free.
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) return std::string();
  std::string out(reinterpret_cast<char*>(data), len);
  // Wipes the buffer before freeing it, because it holds the private key in clear. The returned
  // string is a further copy in the caller's hands.
  OPENSSL_clear_free(data, len);
  return out;
}

namespace {

// Appends an SSH wire-format string: a four-byte length, highest byte first, then the raw bytes.
// "ssh-rsa" is preceded by 00 00 00 07.
void putString(std::string& out, const std::string& s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += s;
}

// Gives the body of an SSH multiple-precision integer: big-endian with no needless leading bytes;
// putString adds the length. Zero gives an empty body.
std::string mpint(const BIGNUM* bn) {
  std::string b(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(b.data()));
  // The format is signed, so a set top bit would read as negative and a zero byte goes in front.
  // 65537 is 01 00 01 and needs none, while a 2048-bit modulus grows from 256 to 257 bytes.
  if (!b.empty() && (static_cast<unsigned char>(b[0]) & 0x80)) b.insert(b.begin(), '\0');
  return b;
}

}  // namespace

base::Result<std::string> GeneratePublicKey(const PrivateKey& key) {
  if (!key) return {"", Error("ssh: no key given")};
  // Both start as null so that OpenSSL allocates them, and so that the failure path can free both
  // even when only one was filled; BN_free ignores null.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    BN_free(e);
    return {"", Error("ssh: the key is not an RSA key")};
  }
  std::string blob;
  // The format fixes the order: key type, exponent, then modulus. Swapping the numbers would still
  // encode but describe a different key.
  putString(blob, "ssh-rsa");
  putString(blob, mpint(e));
  putString(blob, mpint(n));
  BN_free(n);
  BN_free(e);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL,
  // hence the + 1. A 2048-bit key with exponent 65537 has a blob of 11 + 7 + 261 = 279 bytes, so
  // 373 are reserved.
  std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(blob.data()),
                            static_cast<int>(blob.size()));
  // The returned length leaves out the NUL, so this cuts it off; 372 characters remain in the
  // example above.
  b64.resize(static_cast<size_t>(len));
  return {"ssh-rsa " + b64 + "\n", Error()};
}

// --- files and folders ----------------------------------------------------------------------

bool Exists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is missing counts as not existing.
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Error CreateIfNotExists(const std::string& path, mode_t mode) {
  // Whatever already stands at the path is left as it is, and its mode is not adjusted.
  if (Exists(path)) return Error();
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash. For "/a/b" the passes make "/a" and then
    // "/a/b"; the last pass finds no slash, so substr takes the whole path and the loop ends.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    // Reached only for an empty path, which makes nothing and returns no error.
    if (partial.empty()) continue;
    // EEXIST is expected for parents already there, and also covers another process making the
    // folder at the same moment. The mode applies to each level made, less the umask.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return sysError("mkdir", partial, errno);
    }
  }
  return Error();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // Any failure to examine the path means false here, whereas Exists answers true unless the error
  // is ENOENT.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

// Returns the bytes unchanged, including a final newline. A read error part-way discards what was
// read.
base::Result<std::string> ReadKeyfromFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of commands that another thread may be starting at the same
  // time.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return {"", sysError("open", path, errno)};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {"", sysError("read", path, errno)};
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return {out, Error()};
}

base::Result<std::string> CalcMD5sum(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return {"", sysError("open", path, errno)};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return {"", Error("md5: digest unavailable")};
  }
  // The file is hashed in pieces, so memory use does not grow with its size.
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {"", sysError("read", path, errno)};
    }
    if (r == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(r));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0x3f becomes "3" then "f", and the 16 digest bytes give 32 digits.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0f];
  }
  return {out, Error()};
}

Error AppendToFile(const std::string& text, const std::string& path) {
  // O_APPEND places each write at the current end of the file, even when other processes append as
  // well.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.fd < 0) return sysError("open", path, errno);
  Error err = writeAll(fd.fd, text.data(), text.size(), path);
  if (err) return err;
  // Some file systems report a failed write only at close, so the result is checked. Releasing
  // first keeps the destructor from closing the number again.
  if (::close(fd.release()) != 0) return sysError("close", path, errno);
  return Error();
}

Error Copy(const std::string& src, const std::string& dst) {
  // The source is opened first, so that a missing source leaves the destination alone.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return sysError("open", src, errno);
  // A new file gets 0666 less the umask and an existing one keeps its mode; the source's mode is
  // not carried over here, CopyDirectory does that itself.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0) return sysError("open", dst, errno);
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(in.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError("read", src, errno);
    }
    if (r == 0) break;
    // A failure from here on leaves a partly written destination behind.
    Error err = writeAll(out.fd, buf, static_cast<size_t>(r), dst);
    if (err) return err;
  }
  if (::close(out.release()) != 0) return sysError("close", dst, errno);
  return Error();
}

// Copies the link's text, not what it points to, so a relative target is then resolved from the
// new link's folder. Fails when dst already exists.
Error CopySymLink(const std::string& src, const std::string& dst) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
  if (n < 0) return sysError("readlink", src, errno);
  // readlink adds no terminator and returns the length, so the buffer is cut to it.
  target.resize(static_cast<size_t>(n));
  if (::symlink(target.c_str(), dst.c_str()) != 0) return sysError("symlink", dst, errno);
  return Error();
}

Error CopyDirectory(const std::string& src, const std::string& dst) {
  // This mode is for the top folder only, which does not take over the source's owner or mode;
  // folders further down get theirs from the loop below.
  if (Error err = CreateIfNotExists(dst, 0744)) return err;
  // The names are collected first, so the folder is closed before the recursion and open
  // descriptors do not pile up with depth.
  std::vector<std::string> names;
  {
    struct DirCloser {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(src.c_str()));
    if (!dir) return sysError("open", src, errno);
    while (struct dirent* e = ::readdir(dir.get())) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  }
  // readdir promises no order; sorting makes the copy order, and thus the entry at which an error
  // stops it, repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string s = src + "/" + name;
    std::string d = dst + "/" + name;
    struct stat st;
    // lstat describes a link itself; stat would follow it, and the link branch would never be
    // taken.
    if (::lstat(s.c_str(), &st) != 0) return Error("failed to get raw syscall.Stat_t data for '" + s + "'");
    Error err;
    if (S_ISDIR(st.st_mode)) {
      // A provisional mode that lets the folder be filled; the source's own mode, perhaps
      // read-only, is set after its content is copied.
      if (!Exists(d) && ::mkdir(d.c_str(), 0755) != 0) return sysError("mkdir", d, errno);
      err = CopyDirectory(s, d);
    } else if (S_ISLNK(st.st_mode)) {
      err = CopySymLink(s, d);
    } else {
      err = Copy(s, d);
    }
    if (err) return err;
    // Comes before chmod because changing the owner can clear the set-user-ID and set-group-ID
    // bits. lchown acts on a link itself, not on its target.
    if (::lchown(d.c_str(), st.st_uid, st.st_gid) != 0) return sysError("lchown", d, errno);
    // chmod would follow a link and alter its target, so links are skipped. The mask drops the
    // file-type bits and keeps the permission, set-ID and sticky bits: 0100755 becomes 0755.
    if (!S_ISLNK(st.st_mode) && ::chmod(d.c_str(), st.st_mode & 07777) != 0) {
      return sysError("chmod", d, errno);
    }
  }
  return Error();
}

namespace {

// The lexically cleaned path (".", ".." and repeated "/" resolved), as Go's filepath.Clean.
std::string cleanPath(const std::string& p) {
  // Works on the text alone, so symbolic links are not resolved. A trailing slash survives, which
  // is why insideFolder strips it.
  return std::filesystem::path(p).lexically_normal().string();
}

// Decides by cleaned text whether target is the folder or lies below it. With folder "/srv/a",
// "/srv/a/x/../y" is inside and "/srv/a/../b" is not.
bool insideFolder(const std::string& folder, const std::string& target) {
  std::string f = cleanPath(folder);
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  std::string t = cleanPath(target);
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t == f) return true;
  // The added slash keeps "/srv/ab" from passing as part of "/srv/a". The root already ends in
  // one, and "//" would match nothing.
  std::string prefix = f == "/" ? f : f + "/";
  return t.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Error DecompressFile(const std::string& archivePath, const std::string& dest) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                                   &archive_read_free);
  if (!a) return Error("ExtractTarGz: out of memory");
  // Only the gzip filter and the tar format are switched on, so other containers are not
  // recognised.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  {
    // The archive must exist and be readable before the destination is made.
    Fd probe(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (probe.fd < 0) return sysError("open", archivePath, errno);
  }
  if (Error err = CreateIfNotExists(dest, 0755)) return err;
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 65536) != ARCHIVE_OK) {
    return Error(std::string("ExtractTarGz: NewReader failed: ") + archive_error_string(a.get()));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    // The only successful way out. Each error return leaves the entries extracted so far on disk.
    if (r == ARCHIVE_EOF) return Error();
    // ARCHIVE_WARN means that the entry is still usable, so extraction goes on.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      // A damaged archive ends this extraction only, never the server.
      const char* why = archive_error_string(a.get());
      return Error(std::string("ExtractTarGz: Next() failed: ") + (why ? why : "damaged archive"));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    // Joining by text puts an absolute name below dest as well: "/etc/x" lands in dest's own
    // "etc".
    std::string target = dest + "/" + name;
    // Must come before anything is made for the entry. With dest "/srv/app", "../x" becomes
    // "/srv/x" and is refused, while "a/../b" stays inside.
    if (!insideFolder(dest, target)) {
      return Error("ExtractTarGz: illegal file path: " + name);
    }
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (Error err = CreateIfNotExists(target, 0755)) {
        return Error("ExtractTarGz: Mkdir() failed: " + err.Text());
      }
    } else if (type == AE_IFREG) {
      // An archive may list a file without listing its folder first. The result is not examined
      // here; if the folder could not be made, the open below fails and reports it.
      if (!Exists(target)) {
        CreateIfNotExists(std::filesystem::path(target).parent_path().string(), 0755);
      }
      // O_NOFOLLOW refuses a symbolic link as the last part of the path, so the data is not
      // written through it. The mode recorded in the archive is not applied.
      Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (out.fd < 0) return Error("ExtractTarGz: Create() failed: " + sysError("open", target, errno));
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int rr = archive_read_data_block(a.get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK && rr != ARCHIVE_WARN) {
          const char* why = archive_error_string(a.get());
          return Error(std::string("ExtractTarGz: Copy() failed: ") + (why ? why : "read error"));
        }
        // Blocks of a sparse entry can leave gaps. After 512 bytes at offset 0, a block at 4096
        // leaves bytes 512 to 4095 unwritten, and they read as zeros.
        if (::lseek(out.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
          return Error("ExtractTarGz: Copy() failed: " + sysError("seek", target, errno));
        }
        if (Error err = writeAll(out.fd, static_cast<const char*>(buf), size, target)) {
          return Error("ExtractTarGz: Copy() failed: " + err.Text());
        }
      }
    } else {
      // Links, devices and pipes end the whole extraction; they are not skipped.
      return Error("ExtractTarGz: uknown type");
    }
  }
}

// --- commands -------------------------------------------------------------------------------

CommandResult RunCommand(const std::vector<std::string>& argv, bool merge_stderr,
                         int timeout_seconds) {
  CommandResult res;
  if (argv.empty()) {
    res.err = Error("exec: no command");
    return res;
  }
  int pipefd[2];
  // O_CLOEXEC is set in the same step as the pipe is made, so a command started by another thread
  // cannot inherit the write end and hold back the end of output.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    res.err = Error(std::string("pipe: ") + std::strerror(errno));
    return res;
  }
  Fd rd(pipefd[0]);
  // The parent closes its copy right after the spawn; while it stayed open, the read loop would
  // never see the end of the output.
  Fd wr(pipefd[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is empty, so a command that asks for input gets end-of-file and does not hang.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate does not carry the close-on-exec flag, so it stays open in the command while the
  // original descriptor goes away.
  posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
  // Without merging, standard error still goes wherever the server's own does.
  if (merge_stderr) posix_spawn_file_actions_adddup2(&fa, wr.fd, 2);
  std::vector<char*> args;
  // The spawn interface wants non-const pointers. They point into argv's strings, which outlive
  // the call, and the list must end with a null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(wr.release());
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) {
    res.err = Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
    return res;
  }
  // The steady clock is not moved by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool killed = false;
  char buf[8192];
  for (;;) {
    // Without a time limit, -1 lets poll wait for as long as it takes.
    int wait_ms = -1;
    if (timeout_seconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      // Only the remaining time is waited for: 1.5 s into a 2 s limit, poll gets at most 500 ms.
      wait_ms = static_cast<int>(left);
    }
    struct pollfd p = {rd.fd, POLLIN, 0};
    int pr = ::poll(&p, 1, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    // When poll times out, the next pass finds no time left and kills the command.
    if (pr <= 0) continue;
    ssize_t n = ::read(rd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of output comes once each holder of the write end has closed it, including processes the
    // command itself started.
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  // Runs after a kill too, since an unreaped child would remain as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the wait status so that a time-out is named as such. The output read until then
  // is kept and exit_status stays -1.
  if (killed) {
    res.err = Error("signal: killed (time-out)");
  } else if (WIFEXITED(status)) {
    res.exit_status = WEXITSTATUS(status);
    if (res.exit_status != 0) res.err = Error("exit status " + std::to_string(res.exit_status));
  } else if (WIFSIGNALED(status)) {
    res.err = Error(std::string("signal: ") + strsignal(WTERMSIG(status)));
  }
  return res;
}

// --- the host's addresses -------------------------------------------------------------------

namespace {

// Returns the response body untrimmed. Standard error is not merged, so no message can mix with
// the value; curl limits itself to 3 s and RunCommand's 10 s is the outer bound.
base::Result<std::string> metadata(const std::string& path) {
  // --fail: an HTTP error page must never pass for an address or an ID.
  CommandResult r = RunCommand(
      {"curl", "-s", "-f", "-m", "3", "-X", "GET", confs::Conf.AWSMetaURL + path}, false, 10);
  if (r.err) return {"", r.err};
  return {r.output, Error()};
}

bool ipv4Of(const struct sockaddr* sa, struct in_addr* out) {
  // getifaddrs lists some interfaces without an address, so null is a normal input. On false, out
  // is not written.
  if (!sa) return false;
  if (sa->sa_family == AF_INET) {
    *out = reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr;
    // An IPv4-mapped IPv6 address holds the IPv4 address in its last four bytes, already in
    // network order, so they are copied as they are.
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      std::memcpy(&out->s_addr, a6->s6_addr + 12, 4);
      return true;
    }
  }
  return false;
}

// After ntohl the first octet is the top byte: 0x7F000001 >> 24 is 127. The whole 127 block
// counts, not just one address.
bool isLoopback(const struct in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

std::string dotted(const struct in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// Frees the list at the end of the scope; pointers into it, such as names and addresses, must not
// outlive the object.
struct IfAddrs {
  struct ifaddrs* list = nullptr;
  ~IfAddrs() {
    if (list) freeifaddrs(list);
  }
};

}  // namespace

base::Result<std::string> GetPublicAWSIPAddress() { return metadata("/latest/meta-data/public-ipv4"); }

base::Result<std::string> GetPublicDomain() { return metadata("/latest/meta-data/public-hostname"); }

base::Result<std::string> GetInstanceID() { return metadata("/latest/meta-data/instance-id"); }

base::Result<std::string> GetPublicIPAddress() {
  auto [ip, err] = GetPublicAWSIPAddress();
  // A failed lookup and an empty body both fall through to the configured interface, and the
  // metadata error is dropped.
  if (!err && !ip.empty()) return {ip, Error()};
  return GetPublicIfaceIPAddress(confs::Conf.EthID);
}

base::Result<std::string> GetPublicIfaceIPAddress(const std::string& iface) {
  IfAddrs ifs;
  if (::getifaddrs(&ifs.list) != 0) return {"", Error(std::string("route ip+net: ") + std::strerror(errno))};
  for (struct ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    // An interface appears once for each of its addresses, so the search goes on past entries of
    // the right name that hold no IPv4 address.
    if (iface != "*" && iface != i->ifa_name) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    struct in_addr a;
    if (!ipv4Of(i->ifa_addr, &a) || isLoopback(a)) continue;
    return {dotted(a), Error()};
  }
  return {"", Error("Could not retrieve public IP of " + confs::Conf.EthID)};
}

// Walks the list three times: to pick the host's address, to find the interface holding it, and to
// read that interface's hardware address, which Linux lists as a separate entry.
base::Result<std::string> GetMacAddress() {
  IfAddrs ifs;
  if (::getifaddrs(&ifs.list) != 0) return {"", Error(std::string("route ip+net: ") + std::strerror(errno))};
  // The host address: the last non-loopback IPv4 address listed.
  const struct ifaddrs* host = nullptr;
  struct in_addr host_addr{};
  for (struct ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    struct in_addr a;
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && ipv4Of(i->ifa_addr, &a) &&
        !isLoopback(a)) {
      // Overwritten on each match, which is what makes the last address win.
      host = i;
      host_addr = a;
    }
  }
  if (!host) return {"", Error("no interface holds a non-loopback IPv4 address")};
  // The interface holding exactly that address (not a longer address that merely contains its
  // text), and its hardware address.
  std::string chosen = host->ifa_name;
  for (struct ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    struct in_addr a;
    if (i->ifa_addr && ipv4Of(i->ifa_addr, &a) && a.s_addr == host_addr.s_addr) chosen = i->ifa_name;
  }
  for (struct ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    // AF_PACKET entries carry the link-layer address; the IPv4 entry of the same interface does
    // not.
    if (chosen != i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(i->ifa_addr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int k = 0; k < ll->sll_halen; ++k) {
      // The colon goes before each byte but the first, so 0x0a, 0x1b gives "0a:1b".
      if (k) out += ':';
      out += kHex[ll->sll_addr[k] >> 4];
      out += kHex[ll->sll_addr[k] & 0x0f];
    }
    return {out, Error()};
  }
  return {"", Error("interface " + chosen + " has no hardware address")};
}

}  // namespace utils
