// The member check of template archives, run on whatever bytes an upload or a repository sends:
// it never crashes, and an archive it accepts holds only plain files, folders and relative
// links inside the top folder, within the size and member bounds (checked again here by an
// independent reading of the same bytes). Unpacked, it leaves no link that leads out of the
// folder and writes nothing beside the top folder.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "models/templates/archive_check.hpp"

namespace {

constexpr int64_t kMaxBytes = 1 << 20;
constexpr int64_t kMaxMembers = 64;

// Each member's name must lie under "t/" (or be "t" itself), with no ".." part.
bool insideTop(const std::string& raw) {
  std::string n = raw;
  while (n.compare(0, 2, "./") == 0) n = n.substr(2);
  if (n.empty() || n == ".") return true;
  if (n[0] == '/') return false;
  if (n != "t" && n != "t/" && n.compare(0, 2, "t/") != 0) return false;
  return ("/" + n + "/").find("/../") == std::string::npos;
}

// Checks each entry of an unpacked folder; removes it.
int visit(const char* path, const struct stat* st, int, struct FTW*) {
  if (S_ISLNK(st->st_mode)) {
    char buf[4096];
    ssize_t n = readlink(path, buf, sizeof buf);
    if (n <= 0) std::abort();
    std::string target(buf, static_cast<size_t>(n));
    if (target[0] == '/' || ("/" + target + "/").find("/../") != std::string::npos) std::abort();
  }
  return 0;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void unpackAndLook(const std::string& path) {
  char tmpl[] = "/tmp/fuzz_template_archive.XXXXXX";
  if (!mkdtemp(tmpl)) return;
  const std::string dir = tmpl;
  if (!models::UnpackArchive(path, "t", kMaxBytes, kMaxMembers, dir)) {
    nftw(dir.c_str(), visit, 16, FTW_PHYS);
    // Only the top folder is written.
    struct stat st;
    int entries = 0;
    if (DIR* d = opendir(dir.c_str())) {
      while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "t") std::abort();
        entries += n == "t";
      }
      closedir(d);
    }
    if (entries && (lstat((dir + "/t").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) std::abort();
  }
  nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("archive", 0);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const bool accepted = !models::CheckArchive(path, "t", kMaxBytes, kMaxMembers);
  if (accepted) {
    struct archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_none(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    if (archive_read_open_memory(a, data, size) == ARCHIVE_OK) {
      int64_t members = 0, total = 0;
      struct archive_entry* e = nullptr;
      int r;
      while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        ++members;
        const char* name = archive_entry_pathname(e);
        if (!insideTop(name ? name : "")) std::abort();
        if (archive_entry_hardlink(e)) std::abort();
        auto type = archive_entry_filetype(e);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) std::abort();
        if (archive_entry_size(e) > 0) total += archive_entry_size(e);
      }
      if (members > kMaxMembers || total > kMaxBytes) std::abort();
    }
    archive_read_free(a);
    unpackAndLook(path);
  }
  close(fd);
  return 0;
}
