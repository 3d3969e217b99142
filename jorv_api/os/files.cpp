/*
 * Wraps the system's file calls so that failures come back as base::Error texts naming the
 * operation and the path. Reading goes through readEach, which hands chunks to a callback, and
 * writing through WriteAll; Copy joins the two, so a file is never held in memory whole.
 * CopyDirectory builds on Copy, CopySymLink and itself, and sets owner and mode once an entry's
 * content is in place.
 */
#include "os/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "digest/digest.hpp"

namespace os {

std::string PathError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // The cast matters because tolower is undefined for negative char values.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return op + " " + path + ": " + reason;
}

std::string SystemError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// One write may take fewer bytes than asked: with 5 bytes and w = 2, the pointer moves on by 2 and
// the loop writes the other 3.
base::Error WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return base::Error();
}

bool Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

base::Error CreateIfNotExists(const std::string& path, mode_t mode) {
  if (Exists(path)) return base::Error();
  std::string partial;
  size_t pos = 0;
  // Makes one prefix per turn: "/a/b" gives "/a", then "/a/b" when find returns npos. Searching
  // from pos + 1 skips a leading slash.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST is expected for parents already there, and also covers another process making the
    // folder meanwhile.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return SystemError("mkdir", partial, errno);
    }
  }
  return base::Error();
}

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

namespace {

// Reads the descriptor to its end, handing each chunk to `chunk`, which may stop the reading with
// an error of its own.
template <class F>
base::Error readEach(int fd, const std::string& path, F chunk) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (r == 0) return base::Error();
    // An error from the callback, such as a failed write in Copy, ends the reading and is passed
    // on unchanged.
    if (base::Error err = chunk(buf, static_cast<size_t>(r))) return err;
  }
}

}  // namespace

base::Result<std::string> ReadKeyfromFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return {"", SystemError("open", path, errno)};
  std::string out;
  base::Error err = readEach(fd.fd, path, [&](const char* data, size_t n) {
    out.append(data, n);
    return base::Error();
  });
  if (err) return {"", err};
  return {out, base::Error()};
}

base::Result<std::string> CalcMD5sum(const std::string& path) {
  auto d = digest::OfFile(path, {digest::Algorithm::MD5});
  if (d.err) return {"", d.err};
  return {d.value[0], base::Error()};
}

base::Error AppendToFile(const std::string& text, const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.fd < 0) return SystemError("open", path, errno);
  base::Error err = WriteAll(fd.fd, text.data(), text.size(), path);
  if (err) return err;
  // Closing by hand lets an error that the system reports only at close reach the caller;
  // release() keeps Fd from closing the descriptor a second time.
  if (::close(fd.release()) != 0) return SystemError("close", path, errno);
  return base::Error();
}

base::Error Copy(const std::string& src, const std::string& dst) {
  // The source is opened first, so that a missing source leaves the destination alone.
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return SystemError("open", src, errno);
  // The source's mode is not carried over here; CopyDirectory sets it afterwards.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0) return SystemError("open", dst, errno);
  base::Error err = readEach(in.fd, src, [&](const char* data, size_t n) { return WriteAll(out.fd, data, n, dst); });
  if (err) return err;
  if (::close(out.release()) != 0) return SystemError("close", dst, errno);
  return base::Error();
}

base::Error CopySymLink(const std::string& src, const std::string& dst) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
  if (n < 0) return SystemError("readlink", src, errno);
  // readlink adds no terminating zero and returns the length, so the buffer is cut to it.
  target.resize(static_cast<size_t>(n));
  if (::symlink(target.c_str(), dst.c_str()) != 0) return SystemError("symlink", dst, errno);
  return base::Error();
}

base::Error CopyDirectory(const std::string& src, const std::string& dst) {
  if (base::Error err = CreateIfNotExists(dst, 0744)) return err;
  std::vector<std::string> names;
  {
    struct DirCloser {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(src.c_str()));
    if (!dir) return SystemError("open", src, errno);
    while (struct dirent* e = ::readdir(dir.get())) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string s = src + "/" + name;
    std::string d = dst + "/" + name;
    struct stat st;
    // lstat describes a link itself. Following it would turn a link to a parent folder into
    // endless recursion.
    if (::lstat(s.c_str(), &st) != 0) return base::Error("failed to get raw syscall.Stat_t data for '" + s + "'");
    base::Error err;
    if (S_ISDIR(st.st_mode)) {
      // Made here first, so the CreateIfNotExists in the nested call finds the folder and does
      // nothing.
      if (!Exists(d) && ::mkdir(d.c_str(), 0755) != 0) return SystemError("mkdir", d, errno);
      err = CopyDirectory(s, d);
    } else if (S_ISLNK(st.st_mode)) {
      err = CopySymLink(s, d);
    } else {
      err = Copy(s, d);
    }
    if (err) return err;
    // Owner comes before mode, since changing the owner can clear the set-user-ID and set-group-ID
    // bits. Both follow the copying, so a read-only folder can still be filled. chmod follows
    // links and would alter the target, hence links are left out.
    if (::lchown(d.c_str(), st.st_uid, st.st_gid) != 0) return SystemError("lchown", d, errno);
    if (!S_ISLNK(st.st_mode) && ::chmod(d.c_str(), st.st_mode & 07777) != 0) {
      return SystemError("chmod", d, errno);
    }
  }
  return base::Error();
}

}  // namespace os
