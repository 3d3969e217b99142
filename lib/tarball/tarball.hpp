// A tar archive, gzip-compressed or not, read entry by entry:
//
//   tarball::Reader r;
//   if (!r.Open(path)) return Error("cannot read " + path + ": " + r.Why("not a readable archive"));
//   tarball::Entry e;
//   while (r.NextEntry(e) == tarball::Next::Entry) {
//     // check e.path against the destination, open the file, then
//     if (auto c = r.CopyTo(fd); c.failed()) ...   // c.step and c.err say where and why
//   }
//
// The reader checks no path: each unpacker decides which entries it takes and where they go.
// Place writes an entry that the unpacker has taken below a folder, exactly as it was read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct archive;

namespace tarball {

struct Entry {
  std::string path;       // as stored, "" when the entry has none
  mode_t type = 0;        // S_IFREG, S_IFDIR, S_IFLNK...
  mode_t perm = 0;        // the permission bits, setuid, setgid and sticky included
  bool hardlink = false;  // a hard link to an earlier entry
  std::string linkTarget; // what a symbolic link points to, "" for other entries
  int64_t size = 0;       // the size of its data as the header gives it
  int64_t mtime = 0;      // seconds since the epoch
};

enum class Next { Entry, End, Damaged };

// Where copying an entry's data stopped: reading the archive (Why says why), or seeking or
// writing the file (err is the errno).
struct CopyResult {
  enum Step { Done, Read, Seek, Write } step = Done;
  int err = 0;
  bool failed() const { return step != Done; }
};

class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // False when libarchive could not set up a reader (out of memory); nothing else works then.
  bool Allocated() const { return a_ != nullptr; }
  // Opens the archive at `path`; false when it cannot be read as one.
  bool Open(const std::string& path);
  // The next entry's header; Damaged when the archive breaks off.
  Next NextEntry(Entry& e);
  // Writes the current entry's data into `fd`, each block at its offset (sparse entries keep
  // their holes).
  CopyResult CopyTo(int fd);
  // Writes the current entry `e` (as NextEntry gave it) below the folder open as `dir`: a
  // folder, a regular file with its data and modification time, or a symbolic link. Every
  // folder on the way is entered without following a link (missing ones are made), so nothing
  // lands outside `dir`; absolute names, ".." and a way through a link or a file are refused.
  // A link's target must point downward (relative, without ".."), so that no link leads out.
  // Modes are the entry's permission bits without set-ID and sticky bits, always readable and
  // writable (folders also searchable) by the owner; the owner is the process's own. A later
  // entry replaces an earlier one of the same name, except that a folder stays a folder (two
  // folders merge). Hard links, devices, pipes and sockets are refused. Returns "" or why not.
  std::string Place(const Entry& e, int dir);
  // libarchive's text for the last failure, or `fallback` when it has none.
  std::string Why(const char* fallback) const;

 private:
  struct ::archive* a_;
};

}  // namespace tarball
