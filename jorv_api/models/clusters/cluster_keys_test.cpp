#include "models/clusters/cluster_keys.hpp"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/clusters/alert.hpp"
#include "db/db_test_fixture.hpp"
#include "db/clusters/info.hpp"
#include "mycrypto/mycrypto.hpp"
#include "mycrypto/test_keys.hpp"
#include "os/files.hpp"
#include "os/test_folder.hpp"

namespace {

using mycrypto::testing::KeyLine;
using os::testing::ReadFile;
using os::testing::WriteFile;

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A context whose configuration keeps every file inside one temporary folder.
struct Home {
  os::testing::TempDir dir;
  confs::Configuration conf;
  std::unique_ptr<app::Context> ctx;
  std::string keys;

  Home() {
    conf.HomeFolder = dir.path.string();
    conf.AuthorizedKeysFile = dir / "authorized_keys";
    conf.ScriptsPath = dir / "scripts";
    keys = conf.AuthorizedKeysFile;
    ctx = std::make_unique<app::Context>(uxlog::RequestLog("req-keys", "tester"), db::DBHandle, conf);
  }
};

TEST(AuthorizedKeys, AddWritesOneWholeLine) {
  const std::string K = KeyLine("K"), A = KeyLine("A"), B = KeyLine("B");
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
    bool written;
  } cases[] = {
      {"missing file", std::nullopt, K + "\n", true},
      {"empty file", "", K + "\n", true},
      {"after a full last line", A + "\n", A + "\n\n" + K + "\n", true},
      {"last line without line end", A, A + "\n" + K + "\n", true},
      {"already a line", A + "\n" + K + "\n" + B + "\n", A + "\n" + K + "\n" + B + "\n", false},
      {"already a line with CR", K + "\r\n", K + "\r\n", false},
      {"only part of a longer line", K + " c\n", K + " c\n\n" + K + "\n", true},
  };
  for (const auto& c : cases) {
    Home home;
    if (c.before) WriteFile(home.keys, *c.before);
    auto [added, err] = models::addPublicKeyToAuthorizedKeys(*home.ctx, K);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(added.written, c.written) << c.name;
    EXPECT_EQ(ReadFile(home.keys), c.after) << c.name;
    if (!c.before) EXPECT_EQ(ModeOf(home.keys), 0600u) << c.name;
    // Taking the addition back leaves the file as it was.
    EXPECT_FALSE(models::takeBackPublicKey(*home.ctx, K, added)) << c.name;
    EXPECT_EQ(ReadFile(home.keys), c.before.value_or("")) << c.name;
  }
}

// The one writer of the file takes only well-formed key lines, whichever path calls it.
TEST(AuthorizedKeys, AddRefusesAnythingButOneKeyLine) {
  Home home;
  const std::string K = KeyLine("K");
  WriteFile(home.keys, KeyLine("A") + "\n");
  const std::string keys[] = {K + "\n" + KeyLine("EVIL"), K + "\rx", K + "\r", std::string(K).append(1, '\0'),
                              "command=\"/bin/sh\" " + K, K + " " + std::string(3000, 'c'), ""};
  for (const auto& key : keys) {
    auto [added, err] = models::addPublicKeyToAuthorizedKeys(*home.ctx, key);
    EXPECT_EQ(err.Status(), 422) << key.substr(0, 60);
    EXPECT_FALSE(added.written);
  }
  EXPECT_EQ(ReadFile(home.keys), KeyLine("A") + "\n");
}

TEST(AuthorizedKeys, RemoveTakesWholeLinesOnly) {
  struct Case {
    const char* name;
    std::string before;
    std::string key;
    std::string after;
  } cases[] = {
      {"middle line", "A\nK\nB\n", "K", "A\nB\n"},
      {"every copy", "K\nA\nK\n", "K", "A\n"},
      {"last line without line end", "A\nK", "K", "A\n"},
      {"other last line without line end kept", "K\nA", "K", "A"},
      {"part of longer lines", "A\nKx\nxK\nK options\n", "K", "A\nKx\nxK\nK options\n"},
      {"CR line ends kept", "A\r\nK\r\nB", "K", "A\r\nB"},
      {"not there", "A\nB\n", "K", "A\nB\n"},
  };
  for (const auto& c : cases) {
    Home home;
    WriteFile(home.keys, c.before);
    ::chmod(home.keys.c_str(), 0640);
    base::Error err = models::removePublicKeyFromAuthorizedKeys(*home.ctx, c.key);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(ReadFile(home.keys), c.after) << c.name;
    EXPECT_EQ(ModeOf(home.keys), 0640u) << c.name;
  }
}

TEST(AuthorizedKeys, RemoveWithoutFile) {
  Home home;
  EXPECT_FALSE(models::removePublicKeyFromAuthorizedKeys(*home.ctx, ""));  // does not read the file
  EXPECT_TRUE(models::removePublicKeyFromAuthorizedKeys(*home.ctx, "ssh-rsa K"));
}

TEST(AuthorizedKeys, RemoveThroughALinkReplacesTheLinkedFile) {
  Home home;
  const std::string real = home.dir / "managed_keys";
  WriteFile(real, "A\nK\n");
  ASSERT_EQ(::symlink(real.c_str(), home.keys.c_str()), 0);
  EXPECT_FALSE(models::removePublicKeyFromAuthorizedKeys(*home.ctx, "K"));
  struct stat st {};
  ASSERT_EQ(::lstat(home.keys.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(real), "A\n");
}

// Additions and removals at the same time: none is lost, since the removal writes back what it read.
TEST(AuthorizedKeys, ConcurrentEditsLoseNothing) {
  Home home;
  std::string before;
  for (int i = 0; i < 16; ++i) before += "ssh-rsa OLD" + std::to_string(i) + "\n";
  WriteFile(home.keys, before);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { (void)models::addPublicKeyToAuthorizedKeys(*home.ctx, KeyLine("NEW" + std::to_string(i))); });
    threads.emplace_back([&, i] { (void)models::removePublicKeyFromAuthorizedKeys(*home.ctx, "ssh-rsa OLD" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  std::string text = ReadFile(home.keys);
  for (int i = 0; i < 16; ++i) {
    EXPECT_NE(text.find(KeyLine("NEW" + std::to_string(i)) + "\n"), std::string::npos) << i;
    EXPECT_EQ(text.find("ssh-rsa OLD" + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

TEST(PublicKeyLine, OneWellFormedKey) {
  auto [priv, err] = mycrypto::GeneratePrivateKey(2048);
  ASSERT_FALSE(err) << err.Text();
  auto [line, perr] = mycrypto::GeneratePublicKey(priv);
  ASSERT_FALSE(perr) << perr.Text();
  std::string key = line.substr(0, line.find('\n'));
  std::string blob = key.substr(key.find(' ') + 1);
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {key, true},
      {key + " controller@cluster", true},
      {"from=\"10.0.0.1\" " + key, false},
      {"command=\"/bin/sh\" " + key, false},
      {key + "\nssh-rsa AAAA", false},
      {key + "\n", false},
      {key + "\tcomment", false},
      {"ssh-ed25519 " + blob, false},  // the blob names another type
      {"ssh-rsa " + blob.substr(0, blob.size() - 4), false},
      {"ssh-rsa not*base64", false},
      {"ssh-rsa", false},
      {"", false},
      {key + "\r", false},
      {std::string(key).append(1, '\0'), false},
      {key + " " + std::string(models::kMaxPublicKeyLineBytes - key.size() - 1, 'c'), true},
      {key + " " + std::string(models::kMaxPublicKeyLineBytes - key.size(), 'c'), false},
      {KeyLine("tag"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(models::IsWellFormedPublicKeyLine(c.key), c.ok) << c.key.substr(0, 80);
}

class KeyPairTest : public db::testing::DBTest {};

TEST_F(KeyPairTest, BothFilesMode0600AndReplaced) {
  Home home;
  ASSERT_EQ(::mkdir((home.dir / ".ssh").c_str(), 0700), 0);
  db::Cluster row;
  row.Name = "c";
  ASSERT_FALSE(row.Create(h()));
  const std::string priv = models::ClusterPrivateKeyPath(home.conf, row.ID);
  const std::string pub = models::ClusterPublicKeyPath(home.conf, row.ID);
  EXPECT_EQ(pub, home.dir / (".ssh/id_rsa_recipes_cluster_id_" + std::to_string(row.ID) + ".pub"));
  WriteFile(priv, "old");
  ::chmod(priv.c_str(), 0644);

  ASSERT_FALSE(models::CreateSSHKeyPair(*home.ctx, row));
  EXPECT_EQ(ModeOf(priv), 0600u);
  EXPECT_EQ(ModeOf(pub), 0600u);
  EXPECT_EQ(ReadFile(priv).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  std::string pubText = ReadFile(pub);
  EXPECT_TRUE(models::IsWellFormedPublicKeyLine(pubText.substr(0, pubText.find('\n')))) << pubText;
  auto [stored, err] = db::GetCluster(h(), row.ID);
  ASSERT_FALSE(err);
  EXPECT_EQ(stored.SSHKeyPairName, "id_rsa_recipes_cluster_id_" + std::to_string(row.ID));

  models::RemoveSSHKeyPairFiles(*home.ctx, row.ID);
  EXPECT_FALSE(os::FileExists(priv));
  EXPECT_FALSE(os::FileExists(pub));
}

class ExposureTest : public db::testing::DBTest {
 protected:
  // A script that appends its name and arguments to calls.log and ends with `status`.
  static void Script(Home& home, const std::string& name, int status) {
    std::string p = home.conf.ScriptsPath + "/" + name;
    WriteFile(p, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$(dirname \"$0\")/calls.log\"\nexit " +
                     std::to_string(status) + "\n");
    ::chmod(p.c_str(), 0755);
  }
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    auto [alerts, err] = db::GetAllAlerts(h());
    for (const auto& a : alerts) {
      EXPECT_EQ(a.ObjectType, "Cluster");
      out.push_back(a.Title + "|" + a.Level);
    }
    return out;
  }
};

TEST_F(ExposureTest, ScriptsAndAlerts) {
  struct Case {
    const char* name;
    bool domain;
    int expose, secure;
    std::string calls;
    std::vector<std::string> alerts;
  } cases[] = {
      {"no domain", false, 0, 0, "expose_cluster.sh 7345 8345 tmpl.conf\n", {}},
      {"with domain",
       true, 0, 0,
       "expose_cluster.sh 7345 8345 tmpl.conf\nsecure_expose_cluster.sh 7345 9345 jorv.example tmpl.conf\n",
       {"Cluster is added|Success"}},
      {"secure script fails",
       true, 0, 3,
       "expose_cluster.sh 7345 8345 tmpl.conf\nsecure_expose_cluster.sh 7345 9345 jorv.example tmpl.conf\n",
       {"Failed to securely expose cluster|Failure", "Cluster is added|Success"}},
      {"expose script fails", true, 1, 0, "expose_cluster.sh 7345 8345 tmpl.conf\n", {"Failed to expose cluster.|Failure"}},
  };
  for (const auto& c : cases) {
    SetUp();
    Home home;
    home.conf.ClusterWebConfTemplateFile = "tmpl.conf";
    ASSERT_EQ(::mkdir(home.conf.ScriptsPath.c_str(), 0755), 0);
    Script(home, "expose_cluster.sh", c.expose);
    Script(home, "secure_expose_cluster.sh", c.secure);
    if (c.domain) Exec("INSERT INTO infos (created_at, updated_at, name, value) VALUES (NOW(), NOW(), 'domain', 'jorv.example')");
    db::Cluster row;
    row.ID = 5;
    row.Name = "c5";
    row.Port = 7345;
    models::exposeClusterAccess(*home.ctx, row);
    EXPECT_EQ(ReadFile(home.conf.ScriptsPath + "/calls.log"), c.calls) << c.name;
    EXPECT_EQ(Titles(), c.alerts) << c.name;
  }
}

TEST_F(ExposureTest, RevocationRunsItsScript) {
  Home home;
  ASSERT_EQ(::mkdir(home.conf.ScriptsPath.c_str(), 0755), 0);
  Script(home, "revoke_expose_cluster.sh", 0);
  models::revokeExposeClusterAccess(*home.ctx, 7001);
  EXPECT_EQ(ReadFile(home.conf.ScriptsPath + "/calls.log"), "revoke_expose_cluster.sh 7001 8001 9001\n");
  EXPECT_TRUE(Titles().empty());
}

}  // namespace
