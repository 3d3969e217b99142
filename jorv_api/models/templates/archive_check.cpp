/*
 * Walks an archive member by member and stops at the first one that breaks a rule on place, kind,
 * count or total size. CheckArchive does the walk without writing, while UnpackArchive places each
 * member as soon as it passes. A refusal midway therefore leaves earlier members on disk, and a
 * caller that wants nothing written from a bad archive runs CheckArchive first.
 */
#include "models/templates/archive_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "tarball/tarball.hpp"

namespace models {

namespace {

// Reads every member, checks it and, when `dest` is open (not -1), writes it there.
base::Error readMembers(const std::string& path, const std::string& top, int64_t maxBytes, int64_t maxMembers,
                        int dest) {
  tarball::Reader a;
  if (!a.Allocated()) return base::Error("archive: out of memory");
  // libarchive gives no text for some refusals of the first bytes.
  if (!a.Open(path)) return base::Error("archive: " + a.Why("not a readable archive"));
  int64_t total = 0, members = 0;
  // Refuses any ".." part, even in "a/../b", which would stay inside; "a..b" is an ordinary name
  // and passes.
  auto unsafe = [](const std::string& p) {
    if (p.empty() || p[0] == '/') return true;
    std::stringstream ss(p);
    std::string part;
    while (std::getline(ss, part, '/')) {
      if (part == "..") return true;
    }
    return false;
  };
  tarball::Entry e;
  for (;;) {
    auto next = a.NextEntry(e);
    if (next == tarball::Next::End) break;
    if (next == tarball::Next::Damaged) return base::Error("archive: " + a.Why("damaged archive"));
    // Counted before the test, so a limit of 3 lets three members through and refuses the fourth.
    if (++members > maxMembers) return base::Error("archive: more than " + std::to_string(maxMembers) + " members");
    const std::string& name = e.path;
    if (unsafe(name)) return base::Error("archive: member outside the folder: " + name);
    if (!top.empty()) {
      std::string clean = name;
      while (clean.compare(0, 2, "./") == 0) clean = clean.substr(2);
      // The folder the archive unpacks into; as anything but a folder it is refused below.
      if ((clean == "." || clean.empty()) && e.type == S_IFDIR) continue;
      // The slash is part of the comparison, so with top "app" the name "app/x" passes and
      // "apple/x" is refused.
      if (clean != top && clean != top + "/" && clean.compare(0, top.size() + 1, top + "/") != 0) {
        return base::Error("archive: member outside " + top + "/: " + name);
      }
      // The top folder becomes the template folder: as a link it would name another folder.
      if ((clean == top || clean == top + "/") && e.type != S_IFDIR) {
        return base::Error("archive: " + top + " is not a folder");
      }
    }
    if (e.hardlink) return base::Error("archive: hard links are not accepted: " + name);
    if (e.type == S_IFLNK) {
      // Link targets follow the same rule as names, so a relative target with ".." is refused
      // wherever it leads.
      if (unsafe(e.linkTarget)) return base::Error("archive: link leads outside the folder: " + name);
    } else if (e.type != S_IFREG && e.type != S_IFDIR) {
      return base::Error("archive: member of an unsupported kind: " + name);
    }
    // Added before the member is placed, so the one that crosses the limit is never written; a
    // negative size counts as 0.
    total += e.size > 0 ? e.size : 0;
    if (total > maxBytes) return base::Error("archive: unpacked size above the limit");
    if (dest >= 0) {
      if (std::string why = a.Place(e, dest); !why.empty()) return base::Error("archive: " + why);
    }
  }
  return {};
}

}  // namespace

base::Error CheckArchive(const std::string& path, const std::string& top, int64_t maxBytes, int64_t maxMembers) {
  return readMembers(path, top, maxBytes, maxMembers, -1);
}

base::Error UnpackArchive(const std::string& path, const std::string& top, int64_t maxBytes, int64_t maxMembers,
                          const std::string& dest) {
  // O_NOFOLLOW with O_DIRECTORY makes the open fail when `dest` itself is a link or no folder.
  int fd = ::open(dest.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Error("open " + dest + ": " + std::strerror(errno));
  base::Error err = readMembers(path, top, maxBytes, maxMembers, fd);
  ::close(fd);
  return err;
}

}  // namespace models
