/*
 * Tests extraction against archives that libarchive writes on the spot from short lists of
 * entries. One archive is good, one has a path climbing out of the destination, one holds a
 * symbolic link, and two files are damaged or no archive at all. Each case unpacks into its own
 * folder, so leftovers of one cannot hide a failure in another.
 */
#include "os/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "os/test_folder.hpp"

namespace fs = std::filesystem;

namespace {

using os::testing::ReadFile;
using os::testing::TempDir;
using os::testing::WriteFile;

struct Entry {
  std::string name;
  char type;  // 'f' file, 'd' folder, 'l' symbolic link
  // The bytes of a file or the target of a link; not used for a folder.
  std::string content;
};

void makeTarGz(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (e.type == 'd') {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else if (e.type == 'l') {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.content.c_str());
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, 0644);
      // A tar header holds the size ahead of the data, so it has to be set before the header is
      // written.
      archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, en);
    if (e.type == 'f') archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(Archives, ExtractsAndRefusesWhatLeavesTheFolder) {
  TempDir d;
  std::string ok = d / "ok.tar.gz";
  // "b/c.txt" comes without an entry for "b", so the extraction must make that folder itself.
  makeTarGz(ok, {{"dir", 'd', ""}, {"dir/a.txt", 'f', "hello"}, {"b/c.txt", 'f', "deep"}});
  ASSERT_FALSE(os::DecompressFile(ok, d / "out"));
  EXPECT_EQ(ReadFile(d / "out/dir/a.txt"), "hello");
  EXPECT_EQ(ReadFile(d / "out/b/c.txt"), "deep");

  std::string evil = d / "evil.tar.gz";
  // From "out2" this path would land directly in the temporary folder, which is where the check
  // below looks.
  makeTarGz(evil, {{"../escaped.txt", 'f', "x"}});
  EXPECT_TRUE(os::DecompressFile(evil, d / "out2"));
  EXPECT_FALSE(fs::exists(d / "escaped.txt"));

  std::string link = d / "link.tar.gz";
  // The link sits between two files to show where the run stops: the first file stays, the link is
  // not made, and the last file is not reached.
  makeTarGz(link, {{"first.txt", 'f', "1"}, {"l", 'l', "/etc/passwd"}, {"after.txt", 'f', "2"}});
  base::Error err = os::DecompressFile(link, d / "out3");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ExtractTarGz: uknown type");
  EXPECT_TRUE(fs::exists(d / "out3/first.txt"));
  EXPECT_FALSE(fs::exists(d / "out3/l"));
  EXPECT_FALSE(fs::exists(d / "out3/after.txt"));

  // A damaged archive is an error for the caller; the process goes on.
  std::string data = ReadFile(ok);
  // Half of the good archive begins as valid gzip data and then breaks off.
  WriteFile(d / "cut.tar.gz", data.substr(0, data.size() / 2));
  EXPECT_TRUE(os::DecompressFile(d / "cut.tar.gz", d / "out4"));
  WriteFile(d / "junk.tar.gz", "this is not an archive");
  EXPECT_TRUE(os::DecompressFile(d / "junk.tar.gz", d / "out5"));
}

}  // namespace
