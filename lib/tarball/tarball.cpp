#include "tarball/tarball.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>

namespace tarball {

Reader::Reader() : a_(archive_read_new()) {
  if (!a_) return;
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
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Next::Damaged;
  const char* raw = archive_entry_pathname(entry);
  e.path = raw ? raw : "";
  e.type = archive_entry_filetype(entry);
  e.perm = archive_entry_perm(entry);
  e.hardlink = archive_entry_hardlink(entry) != nullptr;
  const char* link = archive_entry_symlink(entry);
  e.linkTarget = link ? link : "";
  e.size = archive_entry_size(entry);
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
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return {CopyResult::Seek, errno};
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      ssize_t w = ::write(fd, p, size);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return {CopyResult::Write, errno};
      p += w;
      size -= static_cast<size_t>(w);
    }
  }
}

std::string Reader::Why(const char* fallback) const {
  const char* why = a_ ? archive_error_string(a_) : nullptr;
  return why ? why : fallback;
}

}  // namespace tarball
