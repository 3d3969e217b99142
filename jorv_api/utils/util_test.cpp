#include "utils/util.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "utils/uuid/uuid.hpp"
#include "utils/volutils/volutils.hpp"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/jorv-util-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

void writeFile(const std::string& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Entry {
  std::string name;
  char type;  // 'f' file, 'd' folder, 'l' symbolic link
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
      archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, en);
    if (e.type == 'f') archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(RandomTexts, AlphabetsAndLengths) {
  std::string s = utils::RandSeq(2000);
  ASSERT_EQ(s.size(), 2000u);
  EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789"),
            std::string::npos);
  EXPECT_NE(utils::RandSeq(30), utils::RandSeq(30));
  std::string r = utils::RandStringBytesRmndr(500);
  EXPECT_EQ(r.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  utils::SeedGeneralRandom(42);
  std::string a = utils::RandStringBytesRmndr(16);
  utils::SeedGeneralRandom(42);
  EXPECT_EQ(utils::RandStringBytesRmndr(16), a);
}

TEST(Uuid, Version4Form) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid::NewUUIDV4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Files, ExistenceTests) {
  TempDir d;
  writeFile(d / "f", "x");
  EXPECT_TRUE(utils::Exists(d / "f"));
  EXPECT_FALSE(utils::Exists(d / "missing"));
  EXPECT_TRUE(utils::Exists(d / "f/below"));  // ENOTDIR is not "does not exist"
  EXPECT_TRUE(utils::FileExists(d / "f"));
  EXPECT_FALSE(utils::FileExists(d.path.string()));
  EXPECT_FALSE(utils::FileExists(d / "missing"));
  EXPECT_FALSE(utils::CreateIfNotExists(d / "a/b/c", 0755));
  EXPECT_TRUE(fs::is_directory(d / "a/b/c"));
}

TEST(Files, CopyLeavesDestinationAloneWhenSourceIsMissing) {
  TempDir d;
  writeFile(d / "dst", "precious");
  EXPECT_TRUE(utils::Copy(d / "nope", d / "dst"));
  EXPECT_EQ(readFile(d / "dst"), "precious");
  writeFile(d / "src", "new");
  EXPECT_FALSE(utils::Copy(d / "src", d / "dst"));
  EXPECT_EQ(readFile(d / "dst"), "new");
}

TEST(Files, AppendDigestAndRead) {
  TempDir d;
  EXPECT_FALSE(utils::AppendToFile("ab", d / "f"));
  EXPECT_FALSE(utils::AppendToFile("c", d / "f"));
  EXPECT_EQ(utils::ReadKeyfromFile(d / "f").value, "abc");
  EXPECT_EQ(utils::CalcMD5sum(d / "f").value, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(utils::CalcMD5sum(d / "missing").err);
}

TEST(Files, CopyDirectoryKeepsLinksAndModes) {
  TempDir d;
  fs::create_directories(d / "src/sub");
  writeFile(d / "src/sub/f", "data");
  chmod((d / "src/sub/f").c_str(), 0640);
  symlink("sub/f", (d / "src/link").c_str());
  symlink(".", (d / "src/loop").c_str());
  ASSERT_FALSE(utils::CopyDirectory(d / "src", d / "dst"));
  EXPECT_EQ(readFile(d / "dst/sub/f"), "data");
  EXPECT_EQ(fs::status(d / "dst/sub/f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_symlink(d / "dst/link"));
  EXPECT_EQ(fs::read_symlink(d / "dst/link"), "sub/f");
  EXPECT_TRUE(fs::is_symlink(d / "dst/loop"));
}

TEST(Archives, ExtractsAndRefusesWhatLeavesTheFolder) {
  TempDir d;
  std::string ok = d / "ok.tar.gz";
  makeTarGz(ok, {{"dir", 'd', ""}, {"dir/a.txt", 'f', "hello"}, {"b/c.txt", 'f', "deep"}});
  ASSERT_FALSE(utils::DecompressFile(ok, d / "out"));
  EXPECT_EQ(readFile(d / "out/dir/a.txt"), "hello");
  EXPECT_EQ(readFile(d / "out/b/c.txt"), "deep");

  std::string evil = d / "evil.tar.gz";
  makeTarGz(evil, {{"../escaped.txt", 'f', "x"}});
  EXPECT_TRUE(utils::DecompressFile(evil, d / "out2"));
  EXPECT_FALSE(fs::exists(d / "escaped.txt"));

  std::string link = d / "link.tar.gz";
  makeTarGz(link, {{"first.txt", 'f', "1"}, {"l", 'l', "/etc/passwd"}, {"after.txt", 'f', "2"}});
  utils::Error err = utils::DecompressFile(link, d / "out3");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ExtractTarGz: uknown type");
  EXPECT_TRUE(fs::exists(d / "out3/first.txt"));
  EXPECT_FALSE(fs::exists(d / "out3/l"));
  EXPECT_FALSE(fs::exists(d / "out3/after.txt"));

  // A damaged archive is an error for the caller; the process goes on.
  std::string data = readFile(ok);
  writeFile(d / "cut.tar.gz", data.substr(0, data.size() / 2));
  EXPECT_TRUE(utils::DecompressFile(d / "cut.tar.gz", d / "out4"));
  writeFile(d / "junk.tar.gz", "this is not an archive");
  EXPECT_TRUE(utils::DecompressFile(d / "junk.tar.gz", d / "out5"));
}

TEST(Keys, RsaPemAndOpenSshLine) {
  auto [key, err] = utils::GeneratePrivateKey(1024);
  ASSERT_FALSE(err) << err.Text();
  std::string pem = utils::EncodePrivateKeyToPEM(key);
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << pem;
  auto [pub, perr] = utils::GeneratePublicKey(key);
  ASSERT_FALSE(perr);
  EXPECT_TRUE(std::regex_match(pub, std::regex("^ssh-rsa AAAAB3NzaC1yc2E[A-Za-z0-9+/]+=*\n$"))) << pub;
  // ssh-keygen reads the private key back and derives the same public line.
  TempDir d;
  writeFile(d / "id", pem);
  chmod((d / "id").c_str(), 0600);
  utils::CommandResult r = utils::RunCommand({"ssh-keygen", "-y", "-f", d / "id"}, false, 20);
  if (r.exit_status == 0) {
    EXPECT_EQ(r.output.substr(0, r.output.find_last_not_of(" \n") + 1) + "\n", pub);
  }
}

TEST(Commands, ArgvWithoutShellAndTimeOut) {
  utils::CommandResult r = utils::RunCommand({"printf", "%s", "a b; echo injected"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "a b; echo injected");
  r = utils::RunCommand({"false"});
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.exit_status, 1);
  r = utils::RunCommand({"sleep", "5"}, true, 1);
  EXPECT_TRUE(r.err);
  r = utils::RunCommand({"/no/such/program"});
  EXPECT_TRUE(r.err);
}

TEST(Copies, RestoreNeverReplacesLiveFiles) {
  TempDir d;
  fs::create_directories(d / "backup/keys");
  fs::create_directories(d / "live");
  writeFile(d / "backup/authorized_keys", "old line\n");
  writeFile(d / "backup/keys/id_rsa", "old key");
  writeFile(d / "live/authorized_keys", "old line\nnew cluster line\n");
  ASSERT_FALSE(volutils::RestoreMissingTo(d / "backup", d / "live"));
  EXPECT_EQ(readFile(d / "live/authorized_keys"), "old line\nnew cluster line\n");
  EXPECT_EQ(readFile(d / "live/keys/id_rsa"), "old key");
  EXPECT_TRUE(volutils::RestoreMissingTo(d / "missing", d / "live"));
}

}  // namespace
