/*
 * Tests the tar reader on archives made on the spot, either by libarchive through pack or byte by
 * byte from rawHeader, paxRecord and padded. The first fixture gives every test its own temporary
 * folder, and the second adds an unpack loop around Place with helpers that inspect the result.
 * Reading tests compare entry fields, copied bytes and failure steps. Placing tests look at the
 * returned text and then at the disk, since a refusal alone would not show that nothing was
 * written elsewhere.
 */
#include "tarball/tarball.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarball {
namespace {

// For a regular file `data` is the content, for a symbolic link it is the target. A non-empty
// `hardlinkTo` makes the entry a hard link, and its data is then not written.
struct Item {
  std::string path;
  mode_t type;
  mode_t perm;
  std::string data;
  std::string hardlinkTo;
};

class TarballReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tarball_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // A gzip-compressed tar archive of the items, written with libarchive.
  std::string pack(const std::string& name, const std::vector<Item>& items) {
    const std::string path = dir_ + "/" + name;
    archive* w = archive_write_new();
    archive_write_add_filter_gzip(w);
    archive_write_set_format_pax_restricted(w);
    // An EXPECT, because gtest's ASSERT macros return without a value and so only work in void
    // functions.
    EXPECT_EQ(archive_write_open_filename(w, path.c_str()), ARCHIVE_OK);
    for (const auto& it : items) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, it.path.c_str());
      archive_entry_set_filetype(e, it.type);
      archive_entry_set_perm(e, it.perm);
      if (!it.hardlinkTo.empty()) archive_entry_set_hardlink(e, it.hardlinkTo.c_str());
      if (it.type == S_IFLNK) archive_entry_set_symlink(e, it.data.c_str());
      // Tar stores the size in the header, ahead of the data, so this has to be settled before the
      // header is written. Links and folders get size 0 and no data.
      const bool hasData = it.type == S_IFREG && it.hardlinkTo.empty();
      archive_entry_set_size(e, hasData ? static_cast<la_int64_t>(it.data.size()) : 0);
      archive_write_header(w, e);
      if (hasData && !it.data.empty()) archive_write_data(w, it.data.data(), it.data.size());
      archive_entry_free(e);
    }
    archive_write_close(w);
    archive_write_free(w);
    return path;
  }
  // A file that cannot be opened also gives "", so a missing file and an empty one look alike
  // here.
  std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(TarballReader, ListsEntriesAndCopiesTheirData) {
  const std::string big(300000, 'x');
  // The set-ID bit on run.sh and the "../up" target should come back untouched: NextEntry only
  // reports, and refusing such things is left to Place.
  auto path = pack("a.tar.gz", {{"pkg/", S_IFDIR, 0755, "", ""},
                                {"pkg/run.sh", S_IFREG, 04755, "#!/bin/sh\n", ""},
                                {"pkg/big", S_IFREG, 0600, big, ""},
                                {"pkg/again", S_IFREG, 0644, "", "pkg/run.sh"},
                                {"pkg/link", S_IFLNK, 0777, "../up", ""}});
  Reader r;
  ASSERT_TRUE(r.Allocated());
  ASSERT_TRUE(r.Open(path)) << r.Why("-");
  struct Want {
    std::string path;
    mode_t type, perm;
    bool hardlink;
    std::string linkTarget;
    // The expected 10 for run.sh is the length of "#!/bin/sh\n" with its newline.
    int64_t size;
  } want[] = {{"pkg/", S_IFDIR, 0755, false, "", 0},
              {"pkg/run.sh", S_IFREG, 04755, false, "", 10},
              {"pkg/big", S_IFREG, 0600, false, "", 300000},
              {"pkg/again", 0, 0644, true, "", 0},  // libarchive gives a hard link no file type
              {"pkg/link", S_IFLNK, 0777, false, "../up", 0}};
  Entry e;
  for (const auto& w : want) {
    ASSERT_EQ(r.NextEntry(e), Next::Entry) << w.path;
    EXPECT_EQ(e.path, w.path);
    EXPECT_EQ(e.type, w.type) << w.path;
    EXPECT_EQ(e.perm, w.perm) << w.path;
    EXPECT_EQ(e.hardlink, w.hardlink) << w.path;
    EXPECT_EQ(e.linkTarget, w.linkTarget) << w.path;
    EXPECT_EQ(e.size, w.size) << w.path;
    // Only these two entries carry data. O_TRUNC lets both share one output file without bytes of
    // the first surviving.
    if (w.path == "pkg/run.sh" || w.path == "pkg/big") {
      const std::string out = dir_ + "/out";
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      EXPECT_FALSE(r.CopyTo(fd).failed());
      ::close(fd);
      EXPECT_EQ(slurp(out), w.path == "pkg/big" ? big : "#!/bin/sh\n");
    }
  }
  EXPECT_EQ(r.NextEntry(e), Next::End);
}

TEST_F(TarballReader, ReadsAnUncompressedArchive) {
  archive* w = archive_write_new();
  // No filter is added to this writer, so the file is bare tar and shows that the reader does not
  // insist on gzip.
  archive_write_set_format_gnutar(w);
  const std::string path = dir_ + "/plain.tar";
  ASSERT_EQ(archive_write_open_filename(w, path.c_str()), ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "top/");
  archive_entry_set_filetype(e, S_IFDIR);
  archive_entry_set_perm(e, 0700);
  archive_write_header(w, e);
  archive_entry_free(e);
  archive_write_close(w);
  archive_write_free(w);
  Reader r;
  ASSERT_TRUE(r.Open(path)) << r.Why("-");
  Entry got;
  ASSERT_EQ(r.NextEntry(got), Next::Entry);
  EXPECT_EQ(got.path, "top/");
  EXPECT_EQ(got.type, static_cast<mode_t>(S_IFDIR));
  EXPECT_EQ(r.NextEntry(got), Next::End);
}

TEST_F(TarballReader, BrokenInputsSayWhere) {
  {
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the reader opens it.
    std::ofstream(dir_ + "/text") << "this is no archive at all, just words\n";
    Reader r;
    EXPECT_FALSE(r.Open(dir_ + "/text"));
    // Getting something other than the fallback shows that libarchive left an error text of its
    // own.
    EXPECT_NE(r.Why("none"), "none");
  }
  {
    Reader r;
    EXPECT_FALSE(r.Open(dir_ + "/missing"));
  }
  {
    // Cut inside the data of its one file: the header reads, the copy does not.
    std::string noise(1 << 20, '\0');
    // A fixed seed gives the same bytes on every run. The product wraps modulo 2^32, and the top
    // byte is taken because the low bits of such a generator repeat after short cycles.
    uint32_t x = 12345;
    for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // does not compress
    auto path = pack("cut.tar.gz", {{"f", S_IFREG, 0644, noise, ""}});
    std::string bytes = slurp(path);
    // As the noise does not shrink, the file is about 1 MiB and half of it ends about 512 KiB into
    // the data, far beyond the header.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
    Reader r;
    ASSERT_TRUE(r.Open(path)) << r.Why("-");
    Entry e;
    ASSERT_EQ(r.NextEntry(e), Next::Entry);
    int fd = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(r.CopyTo(fd).step, CopyResult::Read);
    ::close(fd);
  }
  {
    // A file that cannot take the data: the failing step is the write and its errno is kept.
    auto path = pack("ok.tar.gz", {{"f", S_IFREG, 0644, "data", ""}});
    Reader r;
    ASSERT_TRUE(r.Open(path));
    Entry e;
    ASSERT_EQ(r.NextEntry(e), Next::Entry);
    // Seeking works on a read-only descriptor and writing does not, so the failure lands on the
    // write step with EBADF.
    int fd = ::open((dir_ + "/ro").c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    auto c = r.CopyTo(fd);
    EXPECT_EQ(c.step, CopyResult::Write);
    EXPECT_EQ(c.err, EBADF);
    ::close(fd);
  }
}

// One raw 512-byte ustar header (the old layout without magic when `ustar` is false).
std::string rawHeader(const std::string& name, char flag, const std::string& link, size_t size, bool ustar = true) {
  std::string h(512, '\0');
  // Overwrites as many bytes as it puts in, so the header stays at 512 bytes as long as each value
  // fits its place.
  auto put = [&](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
  // Makes width - 1 digits and leaves the field's last byte to the zero already there: octal(0644,
  // 8) gives "0000644".
  auto octal = [](uint64_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", width - 1, static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  put(0, name);
  put(100, octal(0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(size, 12));
  put(136, octal(1700000000, 12));
  h[156] = flag;
  put(157, link);
  // The literal is split because "\000" would be read as a single octal escape. The explicit
  // length of 8 keeps the embedded null, at which the string would otherwise end.
  if (ustar) put(257, std::string("ustar\0" "00", 8));
  // The checksum is defined over the header with its own field filled with spaces, so they go in
  // before the sum is taken.
  put(148, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Writes six digits; two of the eight spaces remain and end the number.
  put(148, octal(sum, 7));
  return h;
}

// Fills up to the next 512-byte boundary: 2 bytes get 510 nulls, while 0 or 512 bytes get none,
// thanks to the outer modulo.
std::string padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

// A pax record: "<length> <key>=<value>\n", the length counting itself.
std::string paxRecord(const std::string& key, const std::string& value) {
  // The 3 stands for the space, the equals sign and the newline. For "path" and "/etc/planted" n
  // is 4 + 12 + 3 = 19, and two digits for the length make 21.
  size_t n = key.size() + value.size() + 3;
  size_t len = n + std::to_string(n).size();
  // Adding the digits can itself make the number one digit longer: n = 98 gives 100, which takes
  // three digits, so the right length is 101.
  if (std::to_string(len).size() != std::to_string(n).size()) ++len;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

// Builds on the reader fixture for its folder and pack. Here link and mode examine the name itself
// and never what a link points to, so a placed link can be told from its target.
class TarballPlace : public TarballReader {
 protected:
  // Unpacks every entry with Place into a new folder; the first refusal, or "".
  std::string unpack(const std::string& archive, const std::string& into) {
    ::mkdir(into.c_str(), 0755);
    // O_PATH is enough, because Place only duplicates the descriptor and opens names relative to
    // it.
    int dir = ::open(into.c_str(), O_PATH | O_DIRECTORY);
    EXPECT_GE(dir, 0);
    Reader r;
    EXPECT_TRUE(r.Open(archive)) << r.Why("-");
    Entry e;
    std::string why;
    while (why.empty() && r.NextEntry(e) == Next::Entry) why = r.Place(e, dir);
    ::close(dir);
    return why;
  }
  std::string link(const std::string& p) {
    char buf[256];
    // readlink adds no terminating null, so the string is built from the returned length.
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
  mode_t mode(const std::string& p) {
    struct stat st;
    // Zero can stand for a missing name because an existing one has file type bits set in its
    // mode.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
  }
};

TEST_F(TarballPlace, WritesEntriesAsReadAndNeverLeavesTheFolder) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    bool refused;
  } cases[] = {
      {"nested with missing parents", {{"a/b/f", S_IFREG, 0644, "x", ""}, {"./a/l", S_IFLNK, 0777, "b/f", ""}}, false},
      {"absolute name", {{"/abs", S_IFREG, 0644, "x", ""}}, true},
      {"dot-dot name", {{"a/../../x", S_IFREG, 0644, "x", ""}}, true},
      {"through a link", {{"d/", S_IFDIR, 0755, "", ""}, {"l", S_IFLNK, 0777, "d", ""}, {"l/f", S_IFREG, 0644, "x", ""}},
       true},
      {"through a file", {{"f", S_IFREG, 0644, "x", ""}, {"f/g", S_IFREG, 0644, "x", ""}}, true},
      {"absolute link", {{"l", S_IFLNK, 0777, "/etc", ""}}, true},
      {"climbing link", {{"a/l", S_IFLNK, 0777, "../x", ""}}, true},
      {"hard link", {{"f", S_IFREG, 0644, "x", ""}, {"h", S_IFREG, 0644, "", "f"}}, true},
      {"pipe", {{"p", S_IFIFO, 0644, "", ""}}, true},
      {"file over a folder", {{"d/", S_IFDIR, 0755, "", ""}, {"d", S_IFREG, 0644, "x", ""}}, true},
      {"folder over a file", {{"d", S_IFREG, 0644, "x", ""}, {"d/", S_IFDIR, 0755, "", ""}}, true},
      {"later entries replace earlier ones",
       {{"f", S_IFREG, 0644, "old", ""}, {"f", S_IFREG, 0644, "new", ""}, {"l", S_IFREG, 0644, "file", ""},
        {"l", S_IFLNK, 0777, "f", ""}, {"d/", S_IFDIR, 0755, "", ""}, {"d/", S_IFDIR, 0700, "", ""}},
       false},
  };
  // The number in each folder name is the case's position, starting at 1. The checks after the
  // loop rely on it: out1 is the nested case, out4 the one through a link and out12 the
  // replacements, so a case inserted earlier shifts them.
  int n = 0;
  for (const auto& c : cases) {
    const std::string into = dir_ + "/out" + std::to_string(++n);
    std::string why = unpack(pack("c" + std::to_string(n) + ".tar.gz", c.items), into);
    EXPECT_EQ(!why.empty(), c.refused) << c.name << ": " << why;
  }
  EXPECT_EQ(slurp(dir_ + "/out1/a/b/f"), "x");
  EXPECT_EQ(link(dir_ + "/out1/a/l"), "b/f");
  // In this case l points to d, so following it would have created d/f. A mode of 0 means there is
  // no such file.
  EXPECT_EQ(mode(dir_ + "/out4/d/f"), 0u) << "nothing written through the link";
  EXPECT_EQ(slurp(dir_ + "/out12/f"), "new");
  // This name was first written as a regular file, so the link shows that the later entry took its
  // place.
  EXPECT_EQ(link(dir_ + "/out12/l"), "f");
  EXPECT_TRUE(S_ISDIR(mode(dir_ + "/out12/d")));
}

TEST_F(TarballPlace, ModesAreTheOwnersToUseAndHolesStay) {
  // The folder comes without write permission for its owner, yet two files must go into it
  // afterwards.
  auto path = pack("m.tar.gz", {{"d/", S_IFDIR, 0500, "", ""},
                                {"d/suid", S_IFREG, 04755, "#!/bin/sh\n", ""},
                                {"d/none", S_IFREG, 0, "x", ""}});
  ASSERT_EQ(unpack(path, dir_ + "/m"), "");
  EXPECT_EQ(mode(dir_ + "/m/d") & 07777, 0700u);
  // 04755 loses its set-ID bit and becomes 0755; the file with mode 0 gains 0600. The 0755 also
  // depends on a umask that leaves those bits alone, such as 022.
  EXPECT_EQ(mode(dir_ + "/m/d/suid") & 07777, 0755u);
  EXPECT_EQ(mode(dir_ + "/m/d/none") & 07777, 0600u);

  // A sparse file whose end is a hole keeps its size.
  const std::string sparse = dir_ + "/s.tar";
  archive* w = archive_write_new();
  archive_write_set_format_pax(w);
  ASSERT_EQ(archive_write_open_filename(w, sparse.c_str()), ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "holes");
  archive_entry_set_filetype(e, S_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, 1 << 20);
  // Declares 4 bytes of data at offset 0 in a file of 1048576 bytes. The rest is a hole, so the
  // full size rests on Place extending the file, not on data being written.
  archive_entry_sparse_add_entry(e, 0, 4);
  archive_write_header(w, e);
  archive_write_data(w, "data", 4);
  archive_entry_free(e);
  archive_write_close(w);
  archive_write_free(w);
  ASSERT_EQ(unpack(sparse, dir_ + "/s"), "");
  std::string got = slurp(dir_ + "/s/holes");
  EXPECT_EQ(got.size(), 1u << 20);
  EXPECT_EQ(got.substr(0, 4), "data");
}

TEST_F(TarballPlace, HeadersTheReaderPassesOverChangeNothing) {
  // A pax global header naming a link target and a path for every later entry, then a link and
  // a file in the old layout: each lands as the reader gave it.
  std::string g = paxRecord("linkpath", "/root/.ssh") + paxRecord("path", "/etc/planted");
  // Type 'g' is the global header, '2' a symbolic link and '0' a regular file. Contents follow
  // their header padded to whole blocks, while the links have size 0 and so nothing after them.
  std::string tar = rawHeader("pax_global_header", 'g', "", g.size()) + padded(g) +
                    rawHeader("l", '2', "x", 0) + rawHeader("old", '2', "x", 0, false) +
                    rawHeader("f", '0', "", 2) + padded("hi");
  // Two zero blocks of 512 bytes mark the end of a tar archive.
  tar += std::string(1024, '\0');
  const std::string path = dir_ + "/g.tar";
  std::ofstream(path, std::ios::binary) << tar;
  Reader r;
  ASSERT_TRUE(r.Open(path)) << r.Why("-");
  Entry e;
  std::vector<std::string> read;
  while (r.NextEntry(e) == Next::Entry) read.push_back(e.path + ">" + e.linkTarget);
  // Path and target are joined so that a value taken over from the global header would show in
  // either half. The global header itself must not appear as an entry.
  EXPECT_EQ(read, (std::vector<std::string>{"l>x", "old>x", "f>"}));
  // Reads the same file again from the start with a new reader, this time writing to disk, to show
  // that Place agrees with what was listed.
  ASSERT_EQ(unpack(path, dir_ + "/g"), "");
  EXPECT_EQ(link(dir_ + "/g/l"), "x");
  EXPECT_EQ(link(dir_ + "/g/old"), "x");
  EXPECT_EQ(slurp(dir_ + "/g/f"), "hi");
}

}  // namespace
}  // namespace tarball
