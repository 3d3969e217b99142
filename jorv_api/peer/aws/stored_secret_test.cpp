// The opening of a stored provider secret: every form the server can find in a provider's
// details reads the same for every AWS client made from the provider (EC2, IAM, quotas, the
// general storage's S3 and the database backups' S3 all take their credentials from one place).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "confs/confs.hpp"
#include "mycrypto/mycrypto.hpp"
#include "peer/aws/aws_ctrl.hpp"

namespace fs = std::filesystem;

namespace {

// Writes a new RSA key pair into its directory as two PEM files and keeps their paths, since the
// configuration and ReadRSAPublicKeyFromFile both take a path. Each temporary stream closes at the
// end of its statement, so the files are complete before anything reads them.
struct Keys {
  explicit Keys(const fs::path& dir) {
    fs::create_directories(dir);
    auto [key, err] = mycrypto::GeneratePrivateKey(2048);
    EXPECT_FALSE(err);
    priv = (dir / "priv.pem").string();
    pub = (dir / "pub.pem").string();
    std::ofstream(priv) << mycrypto::EncodePrivateKeyToPEM(key);
    std::ofstream(pub) << mycrypto::EncodePublicKeyToPEM(key);
  }
  std::string priv, pub;
};

// Makes two key pairs but configures one, so a secret encrypted under `theirs` is well formed yet
// has no matching private key on the server's side.
class StoredSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    conf.PrivateKeyForDecryption = ours.priv;
    conf.PublicKeyForEncryption = ours.pub;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Must stay declared before the keys: members are initialised in declaration order, and both
  // pairs are written below this path. The process ID keeps test processes running at the same
  // time apart.
  fs::path dir = fs::temp_directory_path() / ("jorv-secret-" + std::to_string(getpid()));
  Keys ours{dir / "ours"}, theirs{dir / "theirs"};
  confs::Configuration conf;
  sql::DB db;
};

TEST_F(StoredSecret, EveryStoredFormReadsTheSameOnEveryPath) {
  app::Context ctx(uxlog::RequestLog("t", ""), db, conf);
  const std::string plain = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  // Takes the key's path so that one helper makes both the readable case and the wrong-key case.
  auto rsaUnder = [&](const std::string& pubPath) {
    auto [key, kerr] = mycrypto::ReadRSAPublicKeyFromFile(pubPath);
    EXPECT_FALSE(kerr);
    auto [cipher, err] = mycrypto::EncryptWithPublicKey(plain, key);
    EXPECT_FALSE(err);
    return base::Base64Encode(cipher);
  };
  auto sealedUnder = [&](const std::string& pubPath) {
    auto [key, kerr] = mycrypto::ReadRSAPublicKeyFromFile(pubPath);
    EXPECT_FALSE(kerr);
    auto [text, err] = mycrypto::Seal(plain, key);
    EXPECT_FALSE(err);
    return text;
  };
  // Comes from the server's own write path, so the first case is a round trip through the
  // configured pair; the other forms are built by hand.
  auto [written, werr] = peer::EncryptForStorage(ctx, plain);
  ASSERT_FALSE(werr);
  EXPECT_FALSE(mycrypto::IsSealed(written));  // the two forms never overlap

  struct Case {
    const char* form;
    std::string stored;
    bool opens;
  } cases[] = {
      {"as the server writes it", written, true},
      {"RSA-wrapped base64", rsaUnder(ours.pub), true},
      {"sealed", sealedUnder(ours.pub), true},
      {"RSA-wrapped under another key pair", rsaUnder(theirs.pub), false},
      {"sealed under another key pair", sealedUnder(theirs.pub), false},
      {"not base64", "###", false},
      {"base64 of no ciphertext", base::Base64Encode("not a ciphertext"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto [opened, oerr] = peer::OpenStoredSecret(ctx, c.stored);
    db::Provider row;
    // Wraps the stored form in provider details, so ProviderCredentials has to find it in the
    // JSON, while OpenStoredSecret gets it directly.
    row.Details = nlohmann::json{{"access_key_id", "AKID"}, {"secret_access_key", c.stored}}.dump();
    auto [creds, cerr] = peer::ProviderCredentials(ctx, row);
    // Success must match the table both ways: for "###", `opens` is false, so a call that returns
    // no error fails the test.
    EXPECT_EQ(!oerr, c.opens) << oerr.Text();
    EXPECT_EQ(!cerr, c.opens) << cerr.Text();
    if (c.opens) {
      EXPECT_EQ(opened, plain);
      EXPECT_EQ(creds.secret_access_key, plain);
      EXPECT_EQ(creds.access_key_id, "AKID");
    }
  }
}

}  // namespace
