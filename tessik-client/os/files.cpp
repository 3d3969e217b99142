/*
 * Unpacks archives, copies files, computes digests and tests paths. The two segment checks and
 * LiesInside differ in kind: the former look only at the text, the latter asks the file system and
 * follows links. DecompressFile combines both ways for each entry, first placing its name below
 * the root as text, then looking for links on the way, and only then writing. Descriptors are
 * closed by FdCloser on each way out.
 */
#include "os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "digest/digest.hpp"
#include "tarball/tarball.hpp"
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

// Whether a path has a ".." segment, or a "." one.
void ScanSegments(std::string_view p, bool& has_dotdot, bool& has_dot) {
  has_dotdot = has_dot = false;
  size_t i = 0;
  // i may equal the length, so a path ending in a slash still yields its last, empty segment. Only
  // whole segments count: "a/../b" has a "..", "a..b" has none.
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
  // Compared element by element, not as text: with the root /data, /data/x matches all of the
  // root's elements, while /database differs at the second one and is refused.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

base::Result<Checksums> CalcChecksum(const std::string& path) {
  auto d = digest::OfFile(path, {digest::Algorithm::MD5, digest::Algorithm::SHA256});
  if (d.err) return {{}, d.err};
  // The digests are taken in the order they were asked for: MD5, then SHA-256.
  return {Checksums{d.value[0], d.value[1]}, {}};
}

base::Error DecompressFile(const std::string& archivePath, const std::string& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return base::Error("mkdir " + dest + ": " + ec.message());
  // The root is resolved through its own links first, since the link test below stops on reaching
  // it and looks only at folders beneath.
  const fs::path root = fs::weakly_canonical(fs::path(dest), ec);
  if (ec) return base::Error("mkdir " + dest + ": " + ec.message());

  // libarchive gives no error text for some refusals.
  constexpr const char* kNoText = "not a readable archive";
  tarball::Reader r;
  if (!r.Open(archivePath)) return base::Error(std::string("gzip: ") + r.Why(kNoText));
  tarball::Entry e;
  for (;;) {
    auto next = r.NextEntry(e);
    // The end of the archive is the only successful way out; after an error the entries unpacked
    // so far stay in place.
    if (next == tarball::Next::End) return {};
    if (next == tarball::Next::Damaged) return base::Error("ExtractTarGz: Next() failed: " + r.Why(kNoText));
    const std::string& name = e.path;
    tessiklog::Info("Copying file: ", name);
    // Entries whose path is the archive's own folder ("./") are the destination itself.
    fs::path target = (root / fs::path(name)).lexically_normal();
    // rel is the target as seen from the root: "a/../../x" normalizes to a place beside the root,
    // so rel starts with ".." and the entry is refused.
    auto rel = target.lexically_relative(root);
    if (name.empty() || name.front() == '/' || rel.empty() || *rel.begin() == "..")
      return base::Error("ExtractTarGz: the entry \"" + name + "\" lies outside the destination folder");
    // A folder of the path that is a link would lead outside as well.
    for (fs::path p = target.parent_path(); p != root && p.has_relative_path(); p = p.parent_path()) {
      // The destination may have held links before the unpacking, which the check of the name
      // alone cannot see.
      if (fs::is_symlink(p, ec)) return base::Error("ExtractTarGz: the entry \"" + name + "\" passes a link");
    }
    const mode_t perm = e.perm & 0777;
    if (e.type == S_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return base::Error("ExtractTarGz: Mkdir() failed: " + ec.message());
      continue;
    }
    if (e.type != S_IFREG || e.hardlink) return base::Error("ExtractTarGz: uknown type");
    // An archive may list a file before its folder, or leave the folder out.
    fs::create_directories(target.parent_path(), ec);
    if (fs::is_symlink(target, ec) || fs::is_directory(target, ec))
      return base::Error("ExtractTarGz: the entry \"" + name + "\" would replace a link or folder");
    // The mode given to open is cut by the umask for a new file (0666 becomes 0644 under 022) and
    // ignored for an existing one, hence the fchmod after it.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
    if (fd < 0) return base::Error("open " + target.string() + ": " + std::strerror(errno));
    FdCloser closer{fd};
    ::fchmod(fd, perm);
    auto copied = r.CopyTo(fd);
    switch (copied.step) {
      case tarball::CopyResult::Done: break;
      case tarball::CopyResult::Read: return base::Error("ExtractTarGz: Copy() failed: " + r.Why(kNoText));
      case tarball::CopyResult::Seek:
        return base::Error("seek " + target.string() + ": " + std::strerror(copied.err));
      case tarball::CopyResult::Write:
        return base::Error("write " + target.string() + ": " + std::strerror(copied.err));
    }
  }
}

base::Error CopyFile(const std::string& src, const std::string& dst) {
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) return base::Error("stat " + src + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::Error(src + "is not a regular file");
  // The source is opened before the destination is created or emptied, so an unreadable source
  // leaves the destination as it was.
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
    // write may take only part of the block: when 40000 of 65536 bytes are written, p moves on and
    // 25536 remain for the next round.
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
