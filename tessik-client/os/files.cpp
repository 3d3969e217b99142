#include "os/files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <openssl/evp.h>

#include "tessiklog/tessiklog.hpp"

namespace fs = std::filesystem;

namespace os {

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Hex(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

struct MdCtx {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(c); }
};

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

// Whether a path has a ".." segment, or a "." one.
void ScanSegments(std::string_view p, bool& has_dotdot, bool& has_dot) {
  has_dotdot = has_dot = false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") has_dotdot = true;
    if (seg == ".") has_dot = true;
    i = j + 1;
  }
}

}  // namespace

bool IsContainedRelative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  bool dd, d;
  ScanSegments(rel, dd, d);
  return !dd;
}

bool IsCleanAbsolute(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  bool dd, d;
  ScanSegments(p, dd, d);
  return !dd && !d;
}

bool LiesInside(const std::string& path, const std::string& root) {
  std::error_code ec;
  const fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  // The part of the path that exists is resolved through its links; the rest is taken as written.
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

base::Result<Checksums> CalcChecksum(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, base::Error("open " + path + ": " + std::strerror(errno))};
  FdCloser closer{fd};
  MdCtx md5, sha;
  if (!md5.c || !sha.c || EVP_DigestInit_ex(md5.c, EVP_md5(), nullptr) != 1 ||
      EVP_DigestInit_ex(sha.c, EVP_sha256(), nullptr) != 1)
    return {{}, base::Error("the digests cannot be set up")};
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, base::Error("read " + path + ": " + std::strerror(errno))};
    if (n == 0) break;
    EVP_DigestUpdate(md5.c, buf, static_cast<size_t>(n));
    EVP_DigestUpdate(sha.c, buf, static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  Checksums c;
  EVP_DigestFinal_ex(md5.c, out, &len);
  c.md5 = Hex(out, len);
  EVP_DigestFinal_ex(sha.c, out, &len);
  c.sha256 = Hex(out, len);
  return {c, {}};
}

namespace {

// libarchive gives no error text for some refusals; a missing one must not reach a std::string.
std::string archiveWhy(archive* a) {
  const char* why = archive_error_string(a);
  return why ? why : "not a readable archive";
}

}  // namespace

base::Error DecompressFile(const std::string& archivePath, const std::string& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return base::Error("mkdir " + dest + ": " + ec.message());
  const fs::path root = fs::weakly_canonical(fs::path(dest), ec);
  if (ec) return base::Error("mkdir " + dest + ": " + ec.message());

  ArchiveReader r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  if (archive_read_open_filename(r.a, archivePath.c_str(), 65536) != ARCHIVE_OK)
    return base::Error("gzip: " + archiveWhy(r.a));
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return base::Error("ExtractTarGz: Next() failed: " + archiveWhy(r.a));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    tessiklog::Info("Copying file: ", name);
    // Entries whose path is the archive's own folder ("./") are the destination itself.
    fs::path target = (root / fs::path(name)).lexically_normal();
    auto rel = target.lexically_relative(root);
    if (name.empty() || name.front() == '/' || rel.empty() || *rel.begin() == "..")
      return base::Error("ExtractTarGz: the entry \"" + name + "\" lies outside the destination folder");
    // A folder of the path that is a link would lead outside as well.
    for (fs::path p = target.parent_path(); p != root && p.has_relative_path(); p = p.parent_path()) {
      if (fs::is_symlink(p, ec)) return base::Error("ExtractTarGz: the entry \"" + name + "\" passes a link");
    }
    const mode_t type = archive_entry_filetype(e);
    const mode_t perm = archive_entry_perm(e) & 0777;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return base::Error("ExtractTarGz: Mkdir() failed: " + ec.message());
      continue;
    }
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr) return base::Error("ExtractTarGz: uknown type");
    fs::create_directories(target.parent_path(), ec);
    if (fs::is_symlink(target, ec) || fs::is_directory(target, ec))
      return base::Error("ExtractTarGz: the entry \"" + name + "\" would replace a link or folder");
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
    if (fd < 0) return base::Error("open " + target.string() + ": " + std::strerror(errno));
    FdCloser closer{fd};
    ::fchmod(fd, perm);
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t off = 0;
    for (;;) {
      int d = archive_read_data_block(r.a, &buf, &size, &off);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK && d != ARCHIVE_WARN)
        return base::Error("ExtractTarGz: Copy() failed: " + archiveWhy(r.a));
      if (::lseek(fd, off, SEEK_SET) < 0) return base::Error("seek " + target.string() + ": " + std::strerror(errno));
      const char* p = static_cast<const char*>(buf);
      while (size > 0) {
        ssize_t w = ::write(fd, p, size);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::Error("write " + target.string() + ": " + std::strerror(errno));
        p += w;
        size -= static_cast<size_t>(w);
      }
    }
  }
}

base::Error CopyFile(const std::string& src, const std::string& dst) {
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) return base::Error("stat " + src + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::Error(src + "is not a regular file");
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Error("open " + src + ": " + std::strerror(errno));
  FdCloser ci{in};
  const mode_t perm = st.st_mode & 0777;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (out < 0) return base::Error("open " + dst + ": " + std::strerror(errno));
  FdCloser co{out};
  ::fchmod(out, perm);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error("read " + src + ": " + std::strerror(errno));
    if (n == 0) break;
    const char* p = buf;
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Error("write " + dst + ": " + std::strerror(errno));
      p += w;
      n -= w;
    }
  }
  return {};
}

}  // namespace os
