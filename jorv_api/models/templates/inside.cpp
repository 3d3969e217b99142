/*
 * Reads and changes files below a template folder without letting a path or a link lead out of it.
 * The path is not handed to the kernel whole: resolve walks it component by component through open
 * descriptors and yields a Place, a folder descriptor and a last name. The operations then act on
 * that pair with the *at calls, so renaming a folder on the way cannot redirect them. They differ
 * mainly in whether the last component is followed, may be missing or is created.
 */
#include "models/templates/inside.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

#include "os/files.hpp"

namespace models::inside {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup

// Empty parts and "." are dropped, so "a//./b/" gives a and b. ".." is kept, because only the walk
// can tell where it leads.
std::deque<std::string> components(const std::string& rel) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string c = rel.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    i = j + 1;
  }
  return out;
}

base::Error fail(const char* op, const std::string& root, const std::string& rel, int err) {
  return os::SystemError(op, rel.empty() ? root : root + "/" + rel, err);
}

// The folder that holds the last component of a path, and that component's name.
struct Place {
  // Used as a stack: ".." pops it instead of asking the file system, and the first element, the
  // template folder, is never popped.
  std::vector<std::shared_ptr<os::Fd>> dirs;  // from the template folder down
  std::string name;                             // empty: the template folder itself
  int dir() const { return dirs.back()->fd; }
};

int openRoot(const std::string& root) {
  return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Walks `rel` below the template folder. Every folder on the way is opened without following a
// link; a link is read and its target walked in its place while it stays inside. The last
// component is followed the same way when `followLast` (its place is then the place of the
// link's final target). `makeDirs` makes missing folders on the way (and the last one).
// Returns 0 or the errno of the failure.
// `top` is the template folder's descriptor, or -1 to open `root`.
int resolve(const std::string& root, const std::string& rel, bool followLast, bool makeDirs, mode_t mode,
            Place& out, int topFd = -1) {
  // The caller's descriptor is duplicated because the Place closes what it holds, while the caller
  // goes on using its own.
  auto top = std::make_shared<os::Fd>(topFd >= 0 ? ::fcntl(topFd, F_DUPFD_CLOEXEC, 0) : openRoot(root));
  if (top->fd < 0) return errno;
  out.dirs = {top};
  out.name.clear();
  std::deque<std::string> todo = components(rel);
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      // At the template folder there is nothing left to pop: "a/../b" is fine, but "a/../../b"
      // stops here.
      if (out.dirs.size() == 1) return EXDEV;
      out.dirs.pop_back();
      continue;
    }
    const bool last = todo.empty();
    // The last component is not even looked at, so Remove and Rename act on a link itself, and
    // whether the name exists is left to the call that uses it.
    if (last && !followLast && !makeDirs) {
      out.name = c;
      return 0;
    }
    os::Fd fd(::openat(out.dir(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0 && errno == ENOENT && makeDirs) {
      // EEXIST means that someone else made it in between. It is then opened and examined like any
      // other component, so a link or a file put there gets no special pass.
      if (::mkdirat(out.dir(), c.c_str(), mode) != 0 && errno != EEXIST) return errno;
      fd.fd = ::openat(out.dir(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd.fd < 0) {
      // A missing last component is no failure: the caller gets the folder and the name, which is
      // what creating a file needs. A folder missing earlier on the way is one.
      if (errno == ENOENT && last) {
        out.name = c;
        return 0;
      }
      return errno;
    }
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return ELOOP;
      char buf[4096];
      // The empty name reads the link that fd holds open, the same one fstat looked at, even if
      // its name was given to something else since. A full buffer counts as too long, since the
      // target may have been cut.
      ssize_t n = ::readlinkat(fd.fd, "", buf, sizeof buf);
      if (n < 0) return errno;
      if (n == 0 || static_cast<size_t>(n) >= sizeof buf) return ENAMETOOLONG;
      std::string target(buf, static_cast<size_t>(n));
      // An absolute target names a place by the server's own layout, never by the
      // template's: it leads out.
      if (target[0] == '/') return EXDEV;
      // The target is walked from the folder that holds the link. For "l/x" with l pointing to
      // "d/e", the list becomes d, e, x. If the link was the last component, the target's last one
      // takes that role.
      std::deque<std::string> more = components(target);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    if (last && !makeDirs) {
      out.name = c;
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    out.dirs.push_back(std::make_shared<os::Fd>(fd.release()));
  }
  // Reached with an empty name: the path ended in a folder now on top of the stack, through "..",
  // an empty path or makeDirs.
  return 0;
}

// The descriptor of what a place names, opened with `flags` (never following a link).
int openAt(const Place& p, int flags, mode_t mode = 0) {
  // A folder cannot be opened with O_CREAT or O_TRUNC, so both are masked out here.
  if (p.name.empty()) return ::openat(p.dir(), ".", flags & ~(O_CREAT | O_TRUNC), mode);
  // O_NOFOLLOW matters although resolve has followed the links: one put in this place since then
  // makes the open fail.
  return ::openat(p.dir(), p.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Returns 0 or an errno, and something already gone counts as removed. perEntry, if given, is
// called for each entry found, a folder before its contents. Links are unlinked, not entered.
int removeAt(int dir, const std::string& name, void (*perEntry)()) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (perEntry) perEntry();
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  // From here on closedir closes fd as well; only when fdopendir fails is it still ours to close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return e;
  }
  // The names are collected first, so that the folder is not changed while it is being read.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = 0;
  for (const auto& n : names) {
    // The first error is kept and the other entries are still removed; the folder itself stays in
    // that case.
    if (int e = removeAt(::dirfd(d), n, perEntry); e && !err) err = e;
  }
  ::closedir(d);
  if (err) return err;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& root, const std::string& rel) {
  Place p;
  if (int e = resolve(root, rel, true, false, 0, p)) return {{}, fail("open", root, rel, e)};
  // Non-blocking, so that a pipe is refused rather than waited on.
  os::Fd fd(openAt(p, O_RDONLY | O_NONBLOCK));
  if (fd.fd < 0) return {{}, fail("open", root, rel, errno)};
  struct stat st;
  // Asked of the open descriptor, so the answer holds for the very file that is read below.
  if (::fstat(fd.fd, &st) != 0) return {{}, fail("stat", root, rel, errno)};
  if (S_ISDIR(st.st_mode)) return {{}, fail("read", root, rel, EISDIR)};
  if (!S_ISREG(st.st_mode)) return {{}, fail("open", root, rel, EINVAL)};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return {{}, fail("read", root, rel, errno)};
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {std::move(out), {}};
}

namespace {

// Leaves the opened file in `fd`, creating it when the last component is missing. On an error `fd`
// may be open too and is closed by its owner.
base::Error openForWrite(const std::string& root, const std::string& rel, int flags, mode_t mode, os::Fd& fd) {
  Place p;
  if (int e = resolve(root, rel, true, false, 0, p)) return fail("open", root, rel, e);
  if (p.name.empty()) return fail("open", root, rel, EISDIR);
  fd.fd = openAt(p, O_WRONLY | O_CREAT | O_NONBLOCK | flags, mode);
  if (fd.fd < 0) return fail("open", root, rel, errno);
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return fail("stat", root, rel, errno);
  if (!S_ISREG(st.st_mode)) return fail("open", root, rel, EINVAL);
  return {};
}

}  // namespace

base::Error WriteFile(const std::string& root, const std::string& rel, const std::string& content, mode_t mode) {
  os::Fd fd;
  // Truncated only once it is known to be a regular file of the template.
  if (base::Error e = openForWrite(root, rel, 0, mode, fd)) return e;
  if (::ftruncate(fd.fd, 0) != 0) return fail("truncate", root, rel, errno);
  // The file is rewritten in place, so an existing one keeps its mode and owner; `mode` counts
  // only for a new one.
  return os::WriteAll(fd.fd, content.data(), content.size(), root + "/" + rel);
}

base::Error CreateFile(const std::string& root, const std::string& rel, mode_t mode) {
  os::Fd fd;
  // Without O_TRUNC an existing regular file is left as it is and counts as success.
  return openForWrite(root, rel, 0, mode, fd);
}

base::Error MakeDirs(const std::string& root, const std::string& rel, mode_t mode) {
  Place p;
  if (int e = resolve(root, rel, true, true, mode, p)) return fail("mkdir", root, rel, e);
  return {};
}

base::Error Remove(const std::string& root, const std::string& rel) {
  Place p;
  int e = resolve(root, rel, false, false, 0, p);
  // If a folder on the way is missing, the entry cannot exist either, which is what the caller
  // wants.
  if (e == ENOENT) return {};
  if (e) return fail("remove", root, rel, e);
  // An empty name is the template folder itself or one reached through "..", as in "a/..". There
  // is no parent and name to unlink by.
  if (p.name.empty()) return fail("remove", root, rel, EBUSY);
  if (int r = removeAt(p.dir(), p.name, nullptr)) return fail("remove", root, rel, r);
  return {};
}

base::Error Rename(const std::string& root, const std::string& from, const std::string& to) {
  Place a, b;
  if (int e = resolve(root, from, false, false, 0, a)) return fail("rename", root, from, e);
  if (int e = resolve(root, to, false, false, 0, b)) return fail("rename", root, to, e);
  if (a.name.empty() || b.name.empty()) return fail("rename", root, from, EBUSY);
  // renameat replaces an existing file without a word, so the caller has to look for a taken name
  // first.
  if (::renameat(a.dir(), a.name.c_str(), b.dir(), b.name.c_str()) != 0) return fail("rename", root, from, errno);
  return {};
}

base::Error MoveInto(const std::string& src, const std::string& root, const std::string& rel) {
  Place p;
  if (int e = resolve(root, rel, false, false, 0, p)) return fail("rename", root, rel, e);
  if (p.name.empty()) return fail("rename", root, rel, EISDIR);
  struct stat st;
  // Only a regular file may be replaced. A missing target fails the fstatat and passes; a link is
  // refused with EINVAL, since it is not followed.
  if (::fstatat(p.dir(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return fail("rename", root, rel, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  // `src` is an ordinary path outside this walk, and it must be on the same file system, as a
  // rename does not copy.
  if (::renameat(AT_FDCWD, src.c_str(), p.dir(), p.name.c_str()) != 0) return fail("rename", root, rel, errno);
  return {};
}

namespace {

base::Error copyFailed(const std::string& path, const std::string& why) {
  return base::Error("copy " + path + ": " + why);
}

// Copies the folder open as `src` (`rel` below the copied folder `top`) into the folder open as
// `dst`, through descriptors only.
base::Error copyFolder(int top, int src, const std::string& rel, int dst, const std::string& from,
                       const std::string& to) {
  std::vector<std::string> names;
  {
    // `src` may be an O_PATH descriptor, which cannot list a folder, so the folder is opened again
    // through it.
    int fd = ::openat(src, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os::SystemError("open", from, errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      return os::SystemError("open", from, e);
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string s = from + "/" + n, t = to + "/" + n, below = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (::fstatat(src, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os::SystemError("stat", s, errno);
    os::Fd out;
    if (S_ISDIR(st.st_mode)) {
      // Made with 0700 so that its contents can be written; the source's mode, perhaps read-only,
      // is set only after the recursion.
      if (::mkdirat(dst, n.c_str(), 0700) != 0 && errno != EEXIST) return os::SystemError("mkdir", t, errno);
      out.fd = ::openat(dst, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (out.fd < 0) return os::SystemError("open", t, errno);
      os::Fd in(::openat(src, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (in.fd < 0) return os::SystemError("open", s, errno);
      if (base::Error e = copyFolder(top, in.fd, below, out.fd, s, t)) return e;
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t len = ::readlinkat(src, n.c_str(), buf, sizeof buf);
      if (len < 0) return os::SystemError("readlink", s, errno);
      if (len == 0 || static_cast<size_t>(len) >= sizeof buf) return os::SystemError("readlink", s, ENAMETOOLONG);
      std::string target(buf, static_cast<size_t>(len));
      // Kept as a link only when it leads to a place inside the copied folder, walked as every
      // path of a template is: the copy then holds what the link names.
      Place p;
      // A target counts from the folder that holds the link, but the walk starts at the copied
      // top, so ".." may climb as far as that. In the folder "a", "../b" becomes "a/../b" and
      // leads to b, while "../../b" leaves the top and is refused.
      std::string via = rel.empty() ? target : rel + "/" + target;
      if (target[0] == '/' || resolve("", via, true, false, 0, p, top) != 0) {
        return copyFailed(s, "the link leads to no place inside the folder");
      }
      if (::symlinkat(target.c_str(), dst, n.c_str()) != 0) return os::SystemError("symlink", t, errno);
      if (::fchownat(dst, n.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        return os::SystemError("lchown", t, errno);
      }
      continue;
    } else if (S_ISREG(st.st_mode)) {
      // Non-blocking, so that a pipe put in the file's place is refused rather than waited on.
      os::Fd in(::openat(src, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (in.fd < 0) return os::SystemError("open", s, errno);
      struct stat now;
      if (::fstat(in.fd, &now) != 0) return os::SystemError("stat", s, errno);
      if (!S_ISREG(now.st_mode)) return copyFailed(s, "not a regular file");
      out.fd = ::openat(dst, n.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out.fd < 0) return os::SystemError("open", t, errno);
      char buf[65536];
      for (;;) {
        ssize_t r = ::read(in.fd, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) return os::SystemError("read", s, errno);
        if (r == 0) break;
        if (base::Error e = os::WriteAll(out.fd, buf, static_cast<size_t>(r), t)) return e;
      }
    } else {
      return copyFailed(s, "neither a file, a folder nor a link");
    }
    // The owner is set before the mode, because a chown may clear the set-user and set-group bits
    // that fchmod then puts back.
    if (::fchown(out.fd, st.st_uid, st.st_gid) != 0) return os::SystemError("lchown", t, errno);
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) return os::SystemError("chmod", t, errno);
  }
  return {};
}

}  // namespace

// `dst` may exist already: folders are merged and files of the same name overwritten. Its own
// owner and mode are not taken from the source; only the entries below get theirs.
base::Error CopyTree(const std::string& root, const std::string& rel, const std::string& dst) {
  Place p;
  if (int e = resolve(root, rel, true, false, 0, p)) return fail("open", root, rel, e);
  os::Fd src(openAt(p, O_PATH | O_DIRECTORY));
  if (src.fd < 0) return fail("open", root, rel, errno);
  if (base::Error e = os::CreateIfNotExists(dst, 0744)) return e;
  os::Fd out(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out.fd < 0) return os::SystemError("open", dst, errno);
  return copyFolder(src.fd, src.fd, "", out.fd, rel.empty() ? root : root + "/" + rel, dst);
}

// With the library "/lib", "/lib/own/tpl/a/b" gives the root "/lib/own/tpl" and the rel "a/b". The
// first two parts may not be "..", as they form the root; a later ".." stays in rel for resolve to
// judge.
bool Split(const std::string& library, const std::string& path, std::string& root, std::string& rel) {
  std::string lead = library + "/";
  if (path.compare(0, lead.size(), lead) != 0) return false;
  auto parts = components(path.substr(lead.size()));
  if (parts.size() < 2 || parts[0] == ".." || parts[1] == "..") return false;
  root = lead + parts[0] + "/" + parts[1];
  rel.clear();
  for (size_t i = 2; i < parts.size(); ++i) rel += (rel.empty() ? "" : "/") + parts[i];
  return true;
}

base::Error RemoveTree(const std::string& path, void (*perEntry)()) {
  auto slash = path.rfind('/');
  // "/a/b" is split into "/a" and "b", "/b" into "/" and "b", and a bare "b" is looked up in the
  // current folder. The path is expected without a slash at its end.
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  os::Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return errno == ENOENT ? base::Error() : os::SystemError("remove", path, errno);
  if (int e = removeAt(dir.fd, name, perEntry)) return os::SystemError("remove", path, e);
  return {};
}

}  // namespace models::inside
