/*
 * Reads tar archives through libarchive and can write their entries below a given folder.
 * NextEntry advances the shared libarchive handle and fills an Entry; CopyTo, called directly or
 * by Place, then takes the data of that same entry, so it has to run before the next NextEntry.
 * Place first judges the entry by its fields alone, then walks down one folder descriptor at a
 * time, and only then touches the final name. Failures come back as return values, with Why
 * supplying libarchive's text.
 */
#include "tarball/tarball.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.hpp"

namespace tarball {

Reader::Reader() : a_(archive_read_new()) {
  if (!a_) return;
  // Only gzip and tar are enabled, so other formats fail to open. Uncompressed input needs no
  // filter of its own.
  archive_read_support_filter_gzip(a_);
  archive_read_support_format_tar(a_);
}

Reader::~Reader() {
  if (a_) archive_read_free(a_);
}

bool Reader::Open(const std::string& path) {
  return a_ && archive_read_open_filename(a_, path.c_str(), 65536) == ARCHIVE_OK;
}

Next Reader::NextEntry(Entry& e) {
  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(a_, &entry);
  if (rc == ARCHIVE_EOF) return Next::End;
  // A warning still leaves a usable entry, so only the more serious results count as damage.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Next::Damaged;
  const char* raw = archive_entry_pathname(entry);
  e.path = raw ? raw : "";
  e.type = archive_entry_filetype(entry);
  e.perm = archive_entry_perm(entry);
  e.hardlink = archive_entry_hardlink(entry) != nullptr;
  const char* link = archive_entry_symlink(entry);
  e.linkTarget = link ? link : "";
  e.size = archive_entry_size(entry);
  // Zero stands for no stored time, and Place then leaves the file's time alone.
  e.mtime = archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : 0;
  return Next::Entry;
}

CopyResult Reader::CopyTo(int fd) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int rc = archive_read_data_block(a_, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return {CopyResult::Read, 0};
    // Seeking to each block's offset leaves the gaps unwritten, which keeps holes. It also means
    // `fd` must be seekable.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return {CopyResult::Seek, errno};
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      // A write may take only part of the block; the loop goes on with the rest.
      ssize_t w = ::write(fd, p, size);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return {CopyResult::Write, errno};
      p += w;
      size -= static_cast<size_t>(w);
    }
  }
}

namespace {

// The components of a path without empty ones and "."; false when one is "..".
bool components(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  size_t i = 0;
  // For "a/b" the pieces start at 0 and 2, and i then becomes 4, past the size of 3. A trailing
  // slash only yields one empty piece, which is dropped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    // Refused even where it would stay inside, as in "a/../b".
    if (c == "..") return false;
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    i = j + 1;
  }
  return true;
}

std::string failed(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

}  // namespace

std::string Reader::Place(const Entry& e, int dir) {
  const std::string& path = e.path;
  std::vector<std::string> parts;
  if (path.empty() || path[0] == '/' || !components(path, parts)) return "member outside the folder: " + path;
  // Must come before the type check: libarchive reports no file type for a hard link.
  if (e.hardlink) return "hard link: " + path;
  if (e.type != S_IFDIR && e.type != S_IFREG && e.type != S_IFLNK) return "member of an unsupported kind: " + path;
  if (parts.empty()) {
    // The folder itself: it exists already.
    if (e.type == S_IFDIR) return "";
    return "member outside the folder: " + path;
  }
  if (e.type == S_IFLNK) {
    std::vector<std::string> target;
    if (e.linkTarget.empty() || e.linkTarget[0] == '/' || !components(e.linkTarget, target)) {
      return "link leads outside the folder: " + path;
    }
  }
  // The folders on the way, each entered without following a link.
  base::Fd at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (at.fd < 0) return failed("fcntl", path, errno);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* c = parts[i].c_str();
    int fd = ::openat(at.fd, c, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means someone else made the name in between; the second open decides whether it is
      // a real folder.
      if (::mkdirat(at.fd, c, 0755) != 0 && errno != EEXIST) return failed("mkdir", path, errno);
      fd = ::openat(at.fd, c, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ENOTDIR || errno == ELOOP) return "member below a link or a file: " + path;
      return failed("open", path, errno);
    }
    at.reset();
    at.fd = fd;
  }
  const char* name = parts.back().c_str();
  const mode_t perm = e.perm & 0777;
  struct stat st;
  const bool exists = ::fstatat(at.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return failed("stat", path, errno);
  if (e.type == S_IFDIR) {
    if (exists && S_ISDIR(st.st_mode)) return "";
    if (exists) return "folder in the place of another member: " + path;
    // The owner's bits are added so that later entries can be placed inside: 0500 becomes 0700,
    // before the umask.
    if (::mkdirat(at.fd, name, perm | 0700) != 0) return failed("mkdir", path, errno);
    return "";
  }
  if (exists) {
    if (S_ISDIR(st.st_mode)) return "member in the place of a folder: " + path;
    // The name is removed rather than the file truncated, so a link there is replaced and not
    // written through, and other hard links to the old file keep their content.
    if (::unlinkat(at.fd, name, 0) != 0) return failed("remove", path, errno);
  }
  if (e.type == S_IFLNK) {
    if (::symlinkat(e.linkTarget.c_str(), at.fd, name) != 0) return failed("symlink", path, errno);
    return "";
  }
  base::Fd out(::openat(at.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm | 0600));
  if (out.fd < 0) return failed("open", path, errno);
  // The data comes from the reader's current position, not from `e`, so `e` must be the entry last
  // read.
  switch (auto c = CopyTo(out.fd); c.step) {
    case CopyResult::Done: break;
    case CopyResult::Read: return "read " + path + ": " + Why("damaged archive");
    case CopyResult::Seek: return failed("seek", path, c.err);
    case CopyResult::Write: return failed("write", path, c.err);
  }
  // A hole at the end of a sparse file is no block of data: the size says where the file ends.
  if (e.size > 0 && ::ftruncate(out.fd, static_cast<off_t>(e.size)) != 0) return failed("truncate", path, errno);
  // Leaves the access time alone. It comes after the data, because writing would set the
  // modification time again.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(e.mtime), 0}};
  if (e.mtime > 0 && ::futimens(out.fd, times) != 0) return failed("utime", path, errno);
  // Closed explicitly so that a write error reported only at close is not lost.
  if (::close(out.release()) != 0) return failed("close", path, errno);
  return "";
}

std::string Reader::Why(const char* fallback) const {
  const char* why = a_ ? archive_error_string(a_) : nullptr;
  return why ? why : fallback;
}

}  // namespace tarball
