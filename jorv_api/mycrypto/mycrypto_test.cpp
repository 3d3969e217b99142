// Reading the key files in every form they come in, RSA PKCS#1 v1.5 both ways, and sealed
// secrets, with keys generated for the test.
#include "mycrypto/mycrypto.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "confs/confs.hpp"
#include "mycrypto/test_keys.hpp"
#include "os/process.hpp"
#include "os/test_folder.hpp"

namespace mycrypto {
namespace {

using testing::Encode;
using testing::KeyPair;
using testing::Pem;
using testing::WriteFile;

class Crypto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new KeyPair();
    other_ = new KeyPair();
  }
  static void TearDownTestSuite() {
    delete pair_;
    delete other_;
  }
  std::string file(const std::string& name, const std::string& text) {
    auto p = pair_->dir / name;
    WriteFile(p, text);
    return p.string();
  }
  static KeyPair* pair_;
  static KeyPair* other_;
};
KeyPair* Crypto::pair_ = nullptr;
KeyPair* Crypto::other_ = nullptr;

TEST_F(Crypto, PublicKeyFiles) {
  evp_pkey_st* k = pair_->key.get();
  const std::string pkcs1 = Encode(k, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "DER", "type-specific");
  const std::string pkix = Encode(k, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo");
  const std::string noPem =
      "rsa public key not in pem format. Use `ssh-keygen -f id_rsa.pub -e -m pem > id_rsa.pem` to generate the pem "
      "encoding of your RSA public key";
  struct Case {
    const char* name;
    std::string path;
    std::string err;
  } cases[] = {
      {"PKCS#1", pair_->publicPath.string(), ""},
      {"first block only", file("two.pem", "comment line\n" + Pem("RSA PUBLIC KEY", pkcs1) + Pem("JUNK", "x")), ""},
      {"missing file", (pair_->dir / "nope").string(), "No RSA public key found"},
      {"no PEM at all", file("text.pem", "ssh-rsa AAAA user@host\n"), noPem},
      {"empty file", file("empty.pem", ""), noPem},
      {"PKIX label", file("pkix.pem", Pem("PUBLIC KEY", pkix)), "RSA public key is of the wrong type"},
      {"private key given", pair_->privatePath.string(), "RSA public key is of the wrong type"},
      {"PKIX bytes, PKCS#1 label", file("mixed.pem", Pem("RSA PUBLIC KEY", pkix)), "x509: malformed PKCS#1 public key"},
      {"garbage bytes", file("junk.pem", Pem("RSA PUBLIC KEY", "not a key")), "x509: malformed PKCS#1 public key"},
  };
  for (const auto& c : cases) {
    auto [key, err] = ReadRSAPublicKeyFromFile(c.path);
    EXPECT_EQ(err.Text(), c.err) << c.name;
    EXPECT_EQ(static_cast<bool>(key), c.err.empty()) << c.name;
  }
}

TEST_F(Crypto, PrivateKeyFiles) {
  evp_pkey_st* k = pair_->key.get();
  const std::string pkcs8 = Encode(k, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "PrivateKeyInfo");
  const std::string legacy =
      Encode(k, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", "AES-128-CBC", "s3cret pass");
  ASSERT_NE(legacy.find("DEK-Info: AES-128-CBC,"), std::string::npos);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  const std::string ecPkcs8 = Encode(ec.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "PrivateKeyInfo");
  const std::string wrongType = "RSA private key wrong type";
  const std::string unparsable = "x509: failed to parse private key: neither PKCS#1 nor PKCS#8 form";
  struct Case {
    const char* name;
    std::string path;
    std::string password;
    std::string err;
  } cases[] = {
      {"PKCS#1", pair_->privatePath.string(), "", ""},
      {"PKCS#8 under the RSA label", file("p8.pem", Pem("RSA PRIVATE KEY", pkcs8)), "", ""},
      {"legacy encryption, password", file("enc.pem", legacy), "s3cret pass", ""},
      {"legacy encryption, no password", file("enc2.pem", legacy), "", unparsable},
      {"legacy encryption, wrong password", file("enc3.pem", legacy), "wrong", unparsable},
      {"PKCS#8 label", file("p8l.pem", Pem("PRIVATE KEY", pkcs8)), "", wrongType},
      {"public key given", pair_->publicPath.string(), "", wrongType},
      {"no PEM at all", file("t.pem", "hello\n"), "", wrongType},
      {"EC key in PKCS#8", file("ec.pem", Pem("RSA PRIVATE KEY", ecPkcs8)), "", "Unable to parse RSA private key"},
      {"garbage bytes", file("g.pem", Pem("RSA PRIVATE KEY", "junk")), "", unparsable},
  };
  for (const auto& c : cases) {
    auto [key, err] = ReadRSAPrivateKeyFromFile(c.path, c.password);
    EXPECT_EQ(err.Text(), c.err) << c.name;
    EXPECT_EQ(static_cast<bool>(key), c.err.empty()) << c.name;
  }
  auto [missing, err] = ReadRSAPrivateKeyFromFile((pair_->dir / "nope").string(), "");
  EXPECT_FALSE(missing);
  EXPECT_NE(err.Text().find("no such file or directory"), std::string::npos) << err.Text();
}

// Key files made the way an operator makes them, with the OpenSSL and OpenSSH tools.
TEST_F(Crypto, KeyFilesOfTheCommandLineTools) {
  const std::string d = pair_->dir.string();
  const std::string cmd = "cd " + d + " && openssl genrsa -traditional -out cli.key 2048 2>/dev/null" +
                          " && openssl rsa -in cli.key -RSAPublicKey_out -out cli.pub.pem 2>/dev/null" +
                          " && ssh-keygen -q -t rsa -b 2048 -N '' -f ssh.key" +
                          " && ssh-keygen -f ssh.key.pub -e -m pem > ssh.pub.pem";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const auto& [priv, pub] : {std::pair{"cli.key", "cli.pub.pem"}, std::pair{"ssh.key", "ssh.pub.pem"}}) {
    auto [pk, e1] = ReadRSAPublicKeyFromFile(d + "/" + pub);
    ASSERT_FALSE(e1) << pub << ": " << e1.Text();
    auto [sk, e2] = ReadRSAPrivateKeyFromFile(d + "/" + priv, "");
    // OpenSSH writes its own private key format; only the PEM one is the server's.
    if (std::string(priv) == "ssh.key") {
      EXPECT_EQ(e2.Text(), "RSA private key wrong type");
      continue;
    }
    ASSERT_FALSE(e2) << priv << ": " << e2.Text();
    EXPECT_EQ(Open(Seal("pw", pk).value, sk).value, "pw");
  }
}

TEST_F(Crypto, RsaBothWays) {
  auto [pub, e1] = ReadRSAPublicKeyFromFile(pair_->publicPath.string());
  auto [priv, e2] = ReadRSAPrivateKeyFromFile(pair_->privatePath.string(), "");
  auto [otherPriv, e3] = ReadRSAPrivateKeyFromFile(other_->privatePath.string(), "");
  ASSERT_FALSE(e1 || e2 || e3);

  const std::string longest(256 - 11, '\xff');
  for (const std::string& msg : {std::string("AKIA secret/+="), longest, std::string("\0\1\2", 3)}) {
    auto [ct, err] = EncryptWithPublicKey(msg, pub);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ct.size(), 256u);
    auto [again, err2] = EncryptWithPublicKey(msg, pub);
    EXPECT_NE(ct, again) << "padding must be random";
    auto [pt, err3] = DecryptWithPrivateKey(ct, priv);
    ASSERT_FALSE(err3) << err3.Text();
    EXPECT_EQ(pt, msg);
    auto [wrong, err4] = DecryptWithPrivateKey(ct, otherPriv);
    EXPECT_EQ(err4.Text(), "crypto/rsa: decryption error");
    EXPECT_EQ(wrong, "");
  }
  auto [tooLong, err] = EncryptWithPublicKey(longest + "x", pub);
  EXPECT_EQ(err.Text(), "crypto/rsa: message too long for RSA key size");
  EXPECT_EQ(DecryptWithPrivateKey("short", priv).err.Text(), "crypto/rsa: decryption error");
}

TEST_F(Crypto, SealedSecrets) {
  auto [pub, e1] = ReadRSAPublicKeyFromFile(pair_->publicPath.string());
  auto [priv, e2] = ReadRSAPrivateKeyFromFile(pair_->privatePath.string(), "");
  auto [otherPriv, e3] = ReadRSAPrivateKeyFromFile(other_->privatePath.string(), "");
  ASSERT_FALSE(e1 || e2 || e3);

  // Longer than one RSA block, binary, and text that looks sealed itself.
  for (const std::string& secret : {std::string("hunter2"), std::string(10000, 't'), std::string("p\0ss ü", 7),
                                    std::string(kSealedPrefix) + "abc"}) {
    auto [sealed, err] = Seal(secret, pub);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(IsSealed(sealed));
    EXPECT_EQ(sealed.find(secret), std::string::npos);
    EXPECT_NE(sealed, Seal(secret, pub).value);
    auto [plain, err2] = Open(sealed, priv);
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_EQ(plain, secret);
    EXPECT_TRUE(Open(sealed, otherPriv).err) << "opened with another key pair";
  }
  EXPECT_EQ(Seal("", pub).value, "");
  auto [plainOld, err] = Open("stored before sealing", priv);
  EXPECT_FALSE(err);
  EXPECT_EQ(plainOld, "stored before sealing");

  const std::string sealed = Seal("hunter2", pub).value;
  std::string flipped = sealed;
  flipped[flipped.size() - 6] = flipped[flipped.size() - 6] == 'A' ? 'B' : 'A';
  for (const std::string& damaged : {flipped, sealed.substr(0, sealed.size() - 8), std::string(kSealedPrefix) + "%%"}) {
    auto [plain, err2] = Open(damaged, priv);
    EXPECT_TRUE(err2) << damaged;
    EXPECT_EQ(plain, "");
  }
}

TEST_F(Crypto, ConfiguredKeyFiles) {
  confs::Configuration saved = confs::Conf;
  confs::Conf.PublicKeyForEncryption = pair_->publicPath.string();
  confs::Conf.PrivateKeyForDecryption = pair_->privatePath.string();
  auto [sealed, err] = SealWithConfiguredKey("token-1");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(OpenWithConfiguredKey(sealed).value, "token-1");
  // A plain value needs no key at all.
  confs::Conf.PrivateKeyForDecryption = (pair_->dir / "gone").string();
  EXPECT_EQ(OpenWithConfiguredKey("plain").value, "plain");
  EXPECT_TRUE(OpenWithConfiguredKey(sealed).err);
  confs::Conf.PublicKeyForEncryption = (pair_->dir / "gone.pub").string();
  EXPECT_EQ(SealWithConfiguredKey("x").err.Text(), "No RSA public key found");
  EXPECT_FALSE(SealWithConfiguredKey("").err) << "nothing to seal needs no key";
  confs::Conf = saved;
}

// A made key written out and read back the way the server reads its key files, and its OpenSSH
// public line as ssh-keygen derives it.
TEST(Keys, MadeWrittenAndReadBack) {
  auto [key, err] = GeneratePrivateKey(1024);
  ASSERT_FALSE(err) << err.Text();
  std::string pem = EncodePrivateKeyToPEM(key);
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << pem;
  std::string pubPem = EncodePublicKeyToPEM(key);
  EXPECT_EQ(pubPem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u) << pubPem;
  EXPECT_EQ(EncodePrivateKeyToPEM(PrivateKey()), "");
  EXPECT_EQ(GeneratePublicKey(PrivateKey()).err.Text(), "ssh: no key given");
  auto [pub, perr] = GeneratePublicKey(key);
  ASSERT_FALSE(perr);
  EXPECT_TRUE(std::regex_match(pub, std::regex("^ssh-rsa AAAAB3NzaC1yc2E[A-Za-z0-9+/]+=*\n$"))) << pub;
  os::testing::TempDir d;
  os::testing::WriteFile(d / "id", pem);
  chmod((d / "id").c_str(), 0600);
  os::testing::WriteFile(d / "id.pub.pem", pubPem);
  auto [priv, rerr] = ReadRSAPrivateKeyFromFile(d / "id", "");
  auto [pubKey, uerr] = ReadRSAPublicKeyFromFile(d / "id.pub.pem");
  ASSERT_FALSE(rerr || uerr) << rerr.Text() << uerr.Text();
  auto [cipher, eerr] = EncryptWithPublicKey("secret", pubKey);
  ASSERT_FALSE(eerr);
  EXPECT_EQ(DecryptWithPrivateKey(cipher, priv).value, "secret");
  // ssh-keygen reads the private key back and derives the same public line.
  os::CommandResult r = os::RunCommand({"ssh-keygen", "-y", "-f", d / "id"}, false, 20);
  if (r.exit_status == 0) {
    EXPECT_EQ(r.output.substr(0, r.output.find_last_not_of(" \n") + 1) + "\n", pub);
  }
}

}  // namespace
}  // namespace mycrypto
