#include "tarball/tarball.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarball {
namespace {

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
    EXPECT_EQ(archive_write_open_filename(w, path.c_str()), ARCHIVE_OK);
    for (const auto& it : items) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, it.path.c_str());
      archive_entry_set_filetype(e, it.type);
      archive_entry_set_perm(e, it.perm);
      if (!it.hardlinkTo.empty()) archive_entry_set_hardlink(e, it.hardlinkTo.c_str());
      if (it.type == S_IFLNK) archive_entry_set_symlink(e, it.data.c_str());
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
    std::ofstream(dir_ + "/text") << "this is no archive at all, just words\n";
    Reader r;
    EXPECT_FALSE(r.Open(dir_ + "/text"));
    EXPECT_NE(r.Why("none"), "none");
  }
  {
    Reader r;
    EXPECT_FALSE(r.Open(dir_ + "/missing"));
  }
  {
    // Cut inside the data of its one file: the header reads, the copy does not.
    std::string noise(1 << 20, '\0');
    uint32_t x = 12345;
    for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // does not compress
    auto path = pack("cut.tar.gz", {{"f", S_IFREG, 0644, noise, ""}});
    std::string bytes = slurp(path);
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
    int fd = ::open((dir_ + "/ro").c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    auto c = r.CopyTo(fd);
    EXPECT_EQ(c.step, CopyResult::Write);
    EXPECT_EQ(c.err, EBADF);
    ::close(fd);
  }
}

}  // namespace
}  // namespace tarball
