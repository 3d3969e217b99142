/*
 * Checks how the library judges template archives and pictures. Archives are written with
 * libarchive into a temporary folder, member by member from a table, and handed to
 * models::CheckArchive, which must accept or refuse each as its row says. Pictures are short byte
 * strings and SVG texts given straight to RasterDimensions, SvgDimensions and SvgHasScript. The
 * archive writer does not judge the names and links it is given, so a table can describe members
 * that climb out of their folder.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confs/confs.hpp"
#include "models/templates/templates.hpp"
#include "os/test_folder.hpp"

namespace {

using os::testing::TempDir;

// The server's default member cap; the cases below are about names, links and sizes.
const int64_t kMembers = confs::Configuration().MaxRecipeTemplateArchiveMembers;

struct Member {
  std::string name;
  char type;           // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link
  std::string target;  // link target, or the file's content
  // With a size of 0 or more the content in target is ignored and that many zero bytes are written
  // instead.
  int64_t size = -1;   // declared size of a file (-1: the content's)
};

// Results of the libarchive calls are not looked at: an archive that could not be written shows up
// as a failed case in the test that reads it.
void makeTarGz(const std::string& path, const std::vector<Member>& members) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0644);
    if (m.type == 'd') {
      archive_entry_set_filetype(e, AE_IFDIR);
    } else if (m.type == 'l') {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.target.c_str());
    } else if (m.type == 'h') {
      // A tar hard link is a regular entry that names an earlier member; it gets no size and no
      // data here.
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, m.target.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, m.size >= 0 ? m.size : static_cast<int64_t>(m.target.size()));
    }
    // The tar header carries the size and comes before the data, so every field of the entry must
    // be set by now.
    archive_write_header(a, e);
    if (m.type == 'f') {
      if (m.size >= 0) {
        std::string zeros(1 << 16, '\0');
        // Zeros go out in pieces of 65536 bytes: the 3 << 20 of the "bomb" row takes 48 pieces.
        // The min cuts the last piece when the size is not a multiple.
        for (int64_t left = m.size; left > 0; left -= static_cast<int64_t>(zeros.size())) {
          archive_write_data(a, zeros.data(), std::min<int64_t>(left, zeros.size()));
        }
      } else {
        archive_write_data(a, m.target.data(), m.target.size());
      }
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the tar and of the gzip stream; without it the file would be cut
  // short.
  archive_write_close(a);
  archive_write_free(a);
}

TEST(CheckArchive, RefusesMembersThatLeaveTheTemplate) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    bool ok;
  };
  const std::string meta = "{}";
  const Case cases[] = {
      {"a plain template", {{"app/", 'd', ""}, {"app/metadata/app.json", 'f', meta}, {"app/ansible/site.yml", 'f', "x"}}, true},
      {"a link inside its folder", {{"app/", 'd', ""}, {"app/a", 'f', "x"}, {"app/b", 'l', "a"}}, true},
      {"an absolute member", {{"app/", 'd', ""}, {"/etc/evil", 'f', "x"}}, false},
      {"a dot-dot member", {{"app/", 'd', ""}, {"app/../../evil", 'f', "x"}}, false},
      {"a member beside the top folder", {{"app/", 'd', ""}, {"other/x", 'f', "x"}}, false},
      {"a link out by dot-dot", {{"app/", 'd', ""}, {"app/up", 'l', ".."}}, false},
      {"an absolute link", {{"app/", 'd', ""}, {"app/etc", 'l', "/etc"}}, false},
      {"a hard link", {{"app/", 'd', ""}, {"app/a", 'f', "x"}, {"app/b", 'h', "app/a"}}, false},
      {"a bomb", {{"app/", 'd', ""}, {"app/big", 'f', "", 3 << 20}}, false},
      {"\".\" as a folder", {{"./", 'd', ""}, {"app/", 'd', ""}, {"app/a", 'f', "x"}}, true},
      {"\".\" as a link", {{".", 'l', "/etc"}, {"app/", 'd', ""}}, false},
      {"\".\" as a file", {{".", 'f', "x"}, {"app/", 'd', ""}}, false},
      {"the top folder a link", {{"app", 'l', "other_template"}}, false},
      {"the top folder a file", {{"app", 'f', "x"}}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir / "app.tar.gz";
    makeTarGz(path, c.members);
    // The cap of 2 << 20 is 2097152 bytes and the "bomb" member has 3145728. Zeros compress to a
    // small fraction of that, so the refusal has to come from the unpacked size and not from the
    // size of the file.
    base::Error err = models::CheckArchive(path, "app", 2 << 20, kMembers);
    EXPECT_EQ(!err, c.ok) << c.what << ": " << err.Text();
  }
}

TEST(CheckArchive, DamagedArchiveIsAnError) {
  TempDir dir;
  // The first bytes are those of a gzip header, so the damage is found only when the stream is
  // read.
  os::testing::WriteFile(dir / "x.tar.gz", "\x1f\x8b\x08 not really");
  EXPECT_TRUE(models::CheckArchive(dir / "x.tar.gz", "", 1 << 20, kMembers));
  // A gzip stream that libarchive refuses at open without an error text (found by fuzzing).
  const std::string refusedAtOpen(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xed\xd4\x4b\x0a\xc2\x30\x10\x06\xe0\x59\x7b\x8a"
      "\x90\x03\xd8\x4c\x1e\x06\xbc\x4d\xc0\x2e\x7c\xb4\x85\x76\x5c\x89\x77\xb7\x76\x25\x15\x5f"
      "\x8b\x54\xb4\xff\xb7\x99\x40\x02\x19\xf8\x93\x91\x00\xff\x28\x52\xb8\x00",
      62);
  // The string was built with its length, 62, since it holds zero bytes; taken as a plain C string
  // it would end after three bytes.
  os::testing::WriteFile(dir / "y.tar.gz", refusedAtOpen);
  EXPECT_TRUE(models::CheckArchive(dir / "y.tar.gz", "t", 1 << 20, kMembers));
}

TEST(ImageDimensions, FromHeadersAndSvgAttributes) {
  // 1x1 PNG, and a GIF header of 3x2.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x02\x80\0\0\x01\xe0\x08\x06\0\0\0", 29) +
                          std::string(40, '\0');
  // PNG stores width and height as four bytes each, highest first: 0x0280 is 640 and 0x01e0 is
  // 480.
  EXPECT_EQ(models::RasterDimensions(png).value, "640X480");
  const std::string gif = std::string("GIF89a\x03\x00\x02\x00\x80\x00\x00", 13) + std::string(20, '\0');
  // GIF stores them as two bytes each, lowest first: 03 00 is 3 and 02 00 is 2.
  EXPECT_EQ(models::RasterDimensions(gif).value, "3X2");
  EXPECT_TRUE(models::RasterDimensions("not an image").err);

  // For SVG the attribute texts are joined as they stand, units included, so the result is not
  // always two plain numbers.
  EXPECT_EQ(models::SvgDimensions(R"(<svg xmlns="http://www.w3.org/2000/svg" width="100px" height="50px"/>)").value,
            "100pxX50px");
  EXPECT_TRUE(models::SvgDimensions("<html/>").err);
}

TEST(ImageDimensions, SvgWithScriptOrEntitiesIsRefused) {
  const char* bad[] = {
      R"x(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)x",
      R"x(<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>)x",
      R"x(<svg xmlns="http://www.w3.org/2000/svg"><a href="javascript:alert(1)"><rect/></a></svg>)x",
      R"x(<!DOCTYPE svg [<!ENTITY x SYSTEM "file:///etc/passwd">]><svg>&x;</svg>)x",
      "<svg",
  };
  for (const char* s : bad) {
    EXPECT_TRUE(models::SvgHasScript(s)) << s;
    // SvgDimensions runs the same check before it reads the attributes, so a refused document
    // gives no size either.
    EXPECT_TRUE(models::SvgDimensions(s).err) << s;
  }
  // A plain drawing must pass, or a check that refuses everything would satisfy the loop above.
  EXPECT_FALSE(models::SvgHasScript(R"(<svg xmlns="http://www.w3.org/2000/svg"><rect width="1"/></svg>)"));
}

}  // namespace
