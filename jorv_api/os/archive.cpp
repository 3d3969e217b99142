#include "os/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "os/files.hpp"

namespace utils {

namespace {

// The lexically cleaned path (".", ".." and repeated "/" resolved), as Go's filepath.Clean.
std::string cleanPath(const std::string& p) {
  return std::filesystem::path(p).lexically_normal().string();
}

bool insideFolder(const std::string& folder, const std::string& target) {
  std::string f = cleanPath(folder);
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  std::string t = cleanPath(target);
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t == f) return true;
  std::string prefix = f == "/" ? f : f + "/";
  return t.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Error DecompressFile(const std::string& archivePath, const std::string& dest) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                                   &archive_read_free);
  if (!a) return Error("ExtractTarGz: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  {
    // The archive must exist and be readable before the destination is made.
    Fd probe(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (probe.fd < 0) return SystemError("open", archivePath, errno);
  }
  if (Error err = CreateIfNotExists(dest, 0755)) return err;
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 65536) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());  // libarchive may give no text here
    return Error(std::string("ExtractTarGz: NewReader failed: ") + (why ? why : "not a readable archive"));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Error();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      // A damaged archive ends this extraction only, never the server.
      const char* why = archive_error_string(a.get());
      return Error(std::string("ExtractTarGz: Next() failed: ") + (why ? why : "damaged archive"));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    std::string target = dest + "/" + name;
    if (!insideFolder(dest, target)) {
      return Error("ExtractTarGz: illegal file path: " + name);
    }
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (Error err = CreateIfNotExists(target, 0755)) {
        return Error("ExtractTarGz: Mkdir() failed: " + err.Text());
      }
    } else if (type == AE_IFREG) {
      if (!Exists(target)) {
        CreateIfNotExists(std::filesystem::path(target).parent_path().string(), 0755);
      }
      Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (out.fd < 0) return Error("ExtractTarGz: Create() failed: " + SystemError("open", target, errno));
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
        if (::lseek(out.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
          return Error("ExtractTarGz: Copy() failed: " + SystemError("seek", target, errno));
        }
        if (Error err = WriteAll(out.fd, static_cast<const char*>(buf), size, target)) {
          return Error("ExtractTarGz: Copy() failed: " + err.Text());
        }
      }
    } else {
      return Error("ExtractTarGz: uknown type");
    }
  }
}

}  // namespace utils
