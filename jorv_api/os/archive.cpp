/*
 * Unpacks a compressed tar archive by pulling entries from a tarball::Reader one at a time until
 * it reports the end. Each entry's path is checked against the destination before anything is
 * written for it; then a folder is made or a file's bytes are copied out. The first error ends the
 * run, and what was extracted before it stays on disk.
 */
#include "os/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "os/files.hpp"
#include "tarball/tarball.hpp"

namespace os {

namespace {

// The lexically cleaned path (".", ".." and repeated "/" resolved), as Go's filepath.Clean.
std::string cleanPath(const std::string& p) {
  return std::filesystem::path(p).lexically_normal().string();
}

// Compares cleaned texts only, without looking at the disk. With folder "/out", the target
// "/out/../x" cleans to "/x", which lacks the prefix "/out/" and is refused.
bool insideFolder(const std::string& folder, const std::string& target) {
  std::string f = cleanPath(folder);
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  std::string t = cleanPath(target);
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  if (t == f) return true;
  // The added slash keeps "/outside/x" from counting as inside "/out"; the root already ends in
  // one.
  std::string prefix = f == "/" ? f : f + "/";
  return t.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

base::Error DecompressFile(const std::string& archivePath, const std::string& dest) {
  tarball::Reader a;
  if (!a.Allocated()) return base::Error("ExtractTarGz: out of memory");
  {
    // The archive must exist and be readable before the destination is made.
    Fd probe(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (probe.fd < 0) return SystemError("open", archivePath, errno);
  }
  if (base::Error err = CreateIfNotExists(dest, 0755)) return err;
  if (!a.Open(archivePath)) return base::Error("ExtractTarGz: NewReader failed: " + a.Why("not a readable archive"));
  tarball::Entry entry;
  for (;;) {
    auto next = a.NextEntry(entry);
    if (next == tarball::Next::End) return base::Error();
    // A damaged archive ends this extraction only, never the server.
    if (next == tarball::Next::Damaged) return base::Error("ExtractTarGz: Next() failed: " + a.Why("damaged archive"));
    const std::string& name = entry.path;
    std::string target = dest + "/" + name;
    if (!insideFolder(dest, target)) {
      return base::Error("ExtractTarGz: illegal file path: " + name);
    }
    if (entry.type == S_IFDIR) {
      if (base::Error err = CreateIfNotExists(target, 0755)) {
        return base::Error("ExtractTarGz: Mkdir() failed: " + err.Text());
      }
    } else if (entry.type == S_IFREG) {
      // An archive may list a file without listing its folder first, so the parent is made here
      // when needed.
      if (!Exists(target)) {
        CreateIfNotExists(std::filesystem::path(target).parent_path().string(), 0755);
      }
      // O_NOFOLLOW makes the open fail when the last part of target is a symbolic link, instead of
      // writing through it. The modes stored in the archive are not applied: files get 0666 less
      // the umask.
      Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (out.fd < 0) return base::Error("ExtractTarGz: Create() failed: " + SystemError("open", target, errno));
      auto copied = a.CopyTo(out.fd);
      // Only a seek or write failure carries an errno about target; a read failure is explained by
      // the reader.
      switch (copied.step) {
        case tarball::CopyResult::Done: break;
        case tarball::CopyResult::Read: return base::Error("ExtractTarGz: Copy() failed: " + a.Why("read error"));
        case tarball::CopyResult::Seek:
          return base::Error("ExtractTarGz: Copy() failed: " + SystemError("seek", target, copied.err));
        case tarball::CopyResult::Write:
          return base::Error("ExtractTarGz: Copy() failed: " + SystemError("write", target, copied.err));
      }
    } else {
      return base::Error("ExtractTarGz: uknown type");
    }
  }
}

}  // namespace os
