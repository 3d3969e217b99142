#include "models/templates/archive_check.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <sstream>

namespace models {

utils::Error CheckArchive(const std::string& path, const std::string& top, int64_t maxBytes, int64_t maxMembers) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) return utils::Error("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_none(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    // libarchive gives no text for some refusals of the first bytes.
    const char* why = archive_error_string(a.get());
    return utils::Error(std::string("archive: ") + (why ? why : "not a readable archive"));
  }
  int64_t total = 0, members = 0;
  auto unsafe = [](const std::string& p) {
    if (p.empty() || p[0] == '/') return true;
    std::stringstream ss(p);
    std::string part;
    while (std::getline(ss, part, '/')) {
      if (part == "..") return true;
    }
    return false;
  };
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return utils::Error(std::string("archive: ") + (why ? why : "damaged archive"));
    }
    if (++members > maxMembers) return utils::Error("archive: more than " + std::to_string(maxMembers) + " members");
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    if (unsafe(name)) return utils::Error("archive: member outside the folder: " + name);
    if (!top.empty()) {
      std::string clean = name;
      while (clean.compare(0, 2, "./") == 0) clean = clean.substr(2);
      // The folder the archive unpacks into; as anything but a folder it is refused below.
      if ((clean == "." || clean.empty()) && archive_entry_filetype(e) == AE_IFDIR) continue;
      if (clean != top && clean != top + "/" && clean.compare(0, top.size() + 1, top + "/") != 0) {
        return utils::Error("archive: member outside " + top + "/: " + name);
      }
    }
    if (archive_entry_hardlink(e)) return utils::Error("archive: hard links are not accepted: " + name);
    auto type = archive_entry_filetype(e);
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      if (unsafe(t ? t : "")) return utils::Error("archive: link leads outside the folder: " + name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return utils::Error("archive: member of an unsupported kind: " + name);
    }
    total += archive_entry_size(e) > 0 ? archive_entry_size(e) : 0;
    if (total > maxBytes) return utils::Error("archive: unpacked size above the limit");
  }
  return {};
}

}  // namespace models
