#include "mycrypto/mycrypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <source_location>
#include <sstream>
#include <vector>

#include "confs/confs.hpp"
#include "base/base64.hpp"
#include "os/files.hpp"
#include "log/uxlog.hpp"

namespace mycrypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using DecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)>;
using EncoderCtx = std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)>;

constexpr size_t kDataKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// Logs a failure at error level, at the line that found it, and hands it back.
Error logged(Error err, std::source_location where = std::source_location::current()) {
  uxlog::Error(uxlog::First(err.Text(), where));
  return err;
}

// The reason of OpenSSL's last failure, and the queue emptied.
std::string opensslReason() {
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    reason = r ? r : "unknown error";
  }
  ERR_clear_error();
  return reason;
}

// Wipes a buffer that held key material or a secret.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
};

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The first well-formed PEM block of the text: "-----BEGIN T-----", optional "Name: value"
// headers ended by a blank line, base64 lines, "-----END T-----".
std::optional<PemBlock> firstPemBlock(const std::string& text) {
  size_t from = 0;
  while (true) {
    size_t begin = text.find("-----BEGIN ", from);
    if (begin == std::string::npos) return std::nullopt;
    from = begin + 1;
    size_t typeStart = begin + 11;
    size_t typeEnd = text.find("-----", typeStart);
    if (typeEnd == std::string::npos) return std::nullopt;
    PemBlock block;
    block.type = text.substr(typeStart, typeEnd - typeStart);
    if (block.type.find('\n') != std::string::npos) continue;
    size_t bodyStart = text.find('\n', typeEnd);
    if (bodyStart == std::string::npos) return std::nullopt;
    ++bodyStart;
    const std::string endLine = "-----END " + block.type + "-----";
    size_t end = text.find(endLine, bodyStart);
    if (end == std::string::npos) continue;
    std::istringstream body(text.substr(bodyStart, end - bodyStart));
    std::string line, b64;
    bool inHeaders = true, first = true, ok = true;
    while (std::getline(body, line)) {
      std::string t = trim(line);
      if (inHeaders) {
        if (first && t.find(':') == std::string::npos) inHeaders = false;
        first = false;
        if (inHeaders) {
          if (t.empty()) {
            inHeaders = false;
            continue;
          }
          size_t colon = t.find(':');
          if (colon == std::string::npos) {
            ok = false;
            break;
          }
          block.headers.emplace_back(trim(t.substr(0, colon)), trim(t.substr(colon + 1)));
          continue;
        }
      }
      b64 += t;
    }
    if (!ok) continue;
    auto bytes = base::Base64Decode(b64);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    return block;
  }
}

std::string header(const PemBlock& b, const std::string& name) {
  for (const auto& [k, v] : b.headers) {
    if (k == name) return v;
  }
  return "";
}

std::optional<std::string> unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Opens a legacy-encrypted PEM block ("Proc-Type: 4,ENCRYPTED", "DEK-Info: <cipher>,<iv hex>"):
// the key is OpenSSL's EVP_BytesToKey of the password with MD5, salted with the IV's first
// eight bytes. Empty on any failure, which leaves nothing that parses as a key.
std::string openLegacyPem(const PemBlock& b, const std::string& password) {
  std::string dek = header(b, "DEK-Info");
  size_t comma = dek.find(',');
  if (comma == std::string::npos) return "";
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(dek.substr(0, comma).c_str());
  auto iv = unhex(trim(dek.substr(comma + 1)));
  if (!cipher || !iv || iv->size() < 8 || static_cast<int>(iv->size()) != EVP_CIPHER_get_iv_length(cipher)) {
    return "";
  }
  unsigned char key[EVP_MAX_KEY_LENGTH];
  if (EVP_BytesToKey(cipher, EVP_md5(), reinterpret_cast<const unsigned char*>(iv->data()),
                     reinterpret_cast<const unsigned char*>(password.data()), static_cast<int>(password.size()),
                     1, key, nullptr) <= 0) {
    return "";
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(b.bytes.size() + EVP_MAX_BLOCK_LENGTH, '\0');
  int n = 0, m = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key,
                                      reinterpret_cast<const unsigned char*>(iv->data())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(b.bytes.data()),
                              static_cast<int>(b.bytes.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  OPENSSL_cleanse(key, sizeof key);
  ERR_clear_error();
  if (!ok) {
    wipe(out);
    return "";
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Decodes DER bytes into a key of the given structure ("type-specific" is PKCS#1 for RSA,
// "PrivateKeyInfo" is PKCS#8); keyType may be null for any algorithm.
PrivateKey decodeDer(const std::string& der, const char* structure, const char* keyType, int selection) {
  EVP_PKEY* pkey = nullptr;
  DecoderCtx dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keyType, selection, nullptr, nullptr),
                  &OSSL_DECODER_CTX_free);
  if (!dctx) return PrivateKey();
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  if (OSSL_DECODER_from_data(dctx.get(), &data, &len) != 1 || len != 0) {
    if (pkey) EVP_PKEY_free(pkey);
    return PrivateKey();
  }
  return PrivateKey(pkey);
}

// True when the DER bytes are a SEQUENCE whose first element is an INTEGER, as in PKCS#1's
// RSAPublicKey; a SubjectPublicKeyInfo starts with a SEQUENCE (the algorithm) instead, and
// OpenSSL's decoder would take either.
bool pkcs1PublicShape(const std::string& der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return false;
  size_t at = 2;
  unsigned char len = static_cast<unsigned char>(der[1]);
  if (len & 0x80) at += len & 0x7f;
  return at < der.size() && static_cast<unsigned char>(der[at]) == 0x02;
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {"", Error(os::PathError("open", path, errno))};
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return {"", Error(os::PathError("read", path, errno))};
  return {ss.str(), Error()};
}

// Runs an RSA PKCS#1 v1.5 encryption or decryption.
base::Result<std::string> rsaCrypt(bool encrypt, std::string_view in, const PrivateKey& key, bool log = true) {
  const char* failure = encrypt ? "crypto/rsa: message too long for RSA key size" : "crypto/rsa: decryption error";
  if (!key) return {"", logged(Error(encrypt ? "crypto/rsa: no public key" : "crypto/rsa: no private key"))};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    std::string reason = opensslReason();
    return {"", logged(Error("crypto/rsa: " + (reason.empty() ? std::string("not an RSA key") : reason)))};
  }
  const auto* inp = reinterpret_cast<const unsigned char*>(in.data());
  size_t outLen = 0;
  int rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, inp, in.size())
                   : EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, inp, in.size());
  std::string out;
  if (rc == 1) {
    out.resize(outLen);
    auto* outp = reinterpret_cast<unsigned char*>(out.data());
    rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), outp, &outLen, inp, in.size())
                 : EVP_PKEY_decrypt(ctx.get(), outp, &outLen, inp, in.size());
  }
  if (rc != 1) {
    ERR_clear_error();
    wipe(out);
    return {"", log ? logged(Error(failure)) : Error(failure)};
  }
  out.resize(outLen);
  return {std::move(out), Error()};
}

// AES-256-GCM with the sealed prefix as associated data.
bool gcm(bool encrypt, const std::string& key, const std::string& nonce, std::string_view in, std::string& out,
         std::string& tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  ok = ok == 1 && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1;
  ok = ok && (encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv)
                      : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, iv)) == 1;
  int n = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(kSealedPrefix.data());
  ok = ok && (encrypt ? EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(kSealedPrefix.size()))
                      : EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(kSealedPrefix.size()))) == 1;
  out.assign(in.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* i = reinterpret_cast<const unsigned char*>(in.data());
  ok = ok && (encrypt ? EVP_EncryptUpdate(ctx.get(), o, &n, i, static_cast<int>(in.size()))
                      : EVP_DecryptUpdate(ctx.get(), o, &n, i, static_cast<int>(in.size()))) == 1;
  int m = 0;
  if (encrypt) {
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), o + n, &m) == 1;
    tag.assign(kTagLen, '\0');
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
  } else {
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), o + n, &m) == 1;
  }
  ERR_clear_error();
  if (!ok) {
    wipe(out);
    return false;
  }
  out.resize(static_cast<size_t>(n + m));
  return true;
}

// The key's parts (selection) as PKCS#1 DER in one PEM block; empty on failure.
std::string encodePem(const PrivateKey& key, int selection) {
  if (!key) return std::string();
  EncoderCtx enc(OSSL_ENCODER_CTX_new_for_pkey(key.get(), selection, "PEM", "type-specific", nullptr),
                 &OSSL_ENCODER_CTX_free);
  if (!enc) return std::string();
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) {
    ERR_clear_error();
    return std::string();
  }
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_clear_free(data, len);
  return out;
}

// A string of the OpenSSH wire format: its length in four bytes, then its bytes.
void putString(std::string& out, const std::string& s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += s;
}

// A big number in the OpenSSH "mpint" form: big-endian, a zero byte ahead of a set top bit.
std::string mpint(const BIGNUM* bn) {
  std::string b(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(b.data()));
  if (!b.empty() && (static_cast<unsigned char>(b[0]) & 0x80)) b.insert(b.begin(), '\0');
  return b;
}

}  // namespace

void KeyDeleter::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

base::Result<PrivateKey> GeneratePrivateKey(int bits) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!raw) return {PrivateKey(), Error("crypto/rsa: key generation failed")};
  PrivateKey key(raw);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_private_check(ctx.get()) != 1 || EVP_PKEY_public_check(ctx.get()) != 1) {
    ERR_clear_error();
    return {PrivateKey(), Error("crypto/rsa: generated key failed validation")};
  }
  return {std::move(key), Error()};
}

std::string EncodePrivateKeyToPEM(const PrivateKey& key) { return encodePem(key, OSSL_KEYMGMT_SELECT_KEYPAIR); }

std::string EncodePublicKeyToPEM(const PublicKey& key) { return encodePem(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY); }

base::Result<std::string> GeneratePublicKey(const PublicKey& key) {
  if (!key) return {"", Error("ssh: no key given")};
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    BN_free(n);
    BN_free(e);
    ERR_clear_error();
    return {"", Error("ssh: the key is not an RSA key")};
  }
  std::string blob;
  putString(blob, "ssh-rsa");
  putString(blob, mpint(e));
  putString(blob, mpint(n));
  BN_free(n);
  BN_free(e);
  return {"ssh-rsa " + base::Base64Encode(blob) + "\n", Error()};
}

base::Result<PublicKey> ReadRSAPublicKeyFromFile(const std::string& path) {
  auto [text, err] = readFile(path);
  if (err) return {PublicKey(), logged(Error("No RSA public key found"))};
  auto block = firstPemBlock(text);
  if (!block) {
    return {PublicKey(), logged(Error("rsa public key not in pem format. Use `ssh-keygen -f id_rsa.pub -e -m pem > "
                                      "id_rsa.pem` to generate the pem encoding of your RSA public key"))};
  }
  if (block->type != "RSA PUBLIC KEY") return {PublicKey(), logged(Error("RSA public key is of the wrong type"))};
  PublicKey key;
  if (pkcs1PublicShape(block->bytes)) {
    key = decodeDer(block->bytes, "type-specific", "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  }
  if (!key) {
    ERR_clear_error();
    return {PublicKey(), logged(Error("x509: malformed PKCS#1 public key"))};
  }
  return {std::move(key), Error()};
}

base::Result<PrivateKey> ReadRSAPrivateKeyFromFile(const std::string& path, const std::string& password) {
  auto [text, err] = readFile(path);
  if (err) return {PrivateKey(), logged(err)};
  auto block = firstPemBlock(text);
  if (!block || block->type != "RSA PRIVATE KEY") return {PrivateKey(), logged(Error("RSA private key wrong type"))};
  std::string der = block->bytes;
  if (!password.empty() && !header(*block, "DEK-Info").empty()) {
    wipe(der);
    der = openLegacyPem(*block, password);
  }
  PrivateKey key = decodeDer(der, "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR);
  if (!key) {
    key = decodeDer(der, "PrivateKeyInfo", nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR);
    ERR_clear_error();
    if (!key) {
      wipe(der);
      wipe(block->bytes);
      return {PrivateKey(), logged(Error("x509: failed to parse private key: neither PKCS#1 nor PKCS#8 form"))};
    }
    if (!EVP_PKEY_is_a(key.get(), "RSA")) {
      wipe(der);
      wipe(block->bytes);
      return {PrivateKey(), logged(Error("Unable to parse RSA private key"))};
    }
  }
  wipe(der);
  wipe(block->bytes);
  return {std::move(key), Error()};
}

base::Result<std::string> EncryptWithPublicKey(std::string_view message, const PublicKey& key) {
  return rsaCrypt(true, message, key);
}

base::Result<std::string> DecryptWithPrivateKey(std::string_view ciphertext, const PrivateKey& key) {
  return rsaCrypt(false, ciphertext, key);
}

bool IsSealed(std::string_view text) { return text.starts_with(kSealedPrefix); }

base::Result<std::string> Seal(std::string_view secret, const PublicKey& key) {
  if (secret.empty()) return {"", Error()};
  std::string dataKey(kDataKeyLen, '\0'), nonce(kNonceLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(dataKey.data()), static_cast<int>(kDataKeyLen)) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(kNonceLen)) != 1) {
    ERR_clear_error();
    return {"", logged(Error("seal: the random source failed"))};
  }
  auto [wrapped, err] = EncryptWithPublicKey(dataKey, key);
  if (err) {
    wipe(dataKey);
    return {"", err};
  }
  std::string body, tag;
  bool ok = gcm(true, dataKey, nonce, secret, body, tag);
  wipe(dataKey);
  if (!ok) return {"", logged(Error("seal: encryption failed"))};
  return {std::string(kSealedPrefix) + base::Base64Encode(wrapped + nonce + body + tag), Error()};
}

base::Result<std::string> Open(std::string_view text, const PrivateKey& key) {
  if (!IsSealed(text)) return {std::string(text), Error()};
  auto raw = base::Base64Decode(text.substr(kSealedPrefix.size()));
  if (!key) return {"", logged(Error("open sealed secret: no private key"))};
  size_t wrappedLen = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  if (!raw || raw->size() < wrappedLen + kNonceLen + kTagLen) {
    return {"", logged(Error("open sealed secret: damaged sealed text"))};
  }
  auto [dataKey, err] = rsaCrypt(false, std::string_view(*raw).substr(0, wrappedLen), key, false);
  if (err || dataKey.size() != kDataKeyLen) {
    wipe(dataKey);
    return {"", logged(Error("open sealed secret: not sealed under this key pair"))};
  }
  std::string nonce = raw->substr(wrappedLen, kNonceLen);
  std::string tag = raw->substr(raw->size() - kTagLen);
  std::string_view body = std::string_view(*raw).substr(wrappedLen + kNonceLen,
                                                        raw->size() - wrappedLen - kNonceLen - kTagLen);
  std::string plain;
  bool ok = gcm(false, dataKey, nonce, body, plain, tag);
  wipe(dataKey);
  if (!ok) return {"", logged(Error("open sealed secret: not sealed under this key pair, or damaged"))};
  return {std::move(plain), Error()};
}

namespace {
std::atomic<const confs::Configuration*> keyFilesConf{nullptr};

// The configured key file of `which`, or no file when nothing was handed in.
std::string keyFile(std::string confs::Configuration::*which) {
  const confs::Configuration* conf = keyFilesConf.load();
  return conf ? conf->*which : std::string();
}
}  // namespace

void UseKeyFilesOf(const confs::Configuration* conf) { keyFilesConf = conf; }

base::Result<PrivateKey> ReadConfiguredPrivateKey() {
  return ReadRSAPrivateKeyFromFile(keyFile(&confs::Configuration::PrivateKeyForDecryption), "");
}

base::Result<std::string> SealWithConfiguredKey(std::string_view secret) {
  if (secret.empty()) return {"", Error()};
  auto [key, err] = ReadRSAPublicKeyFromFile(keyFile(&confs::Configuration::PublicKeyForEncryption));
  if (err) return {"", err};
  return Seal(secret, key);
}

base::Result<std::string> OpenWithConfiguredKey(std::string_view text) {
  if (!IsSealed(text)) return {std::string(text), Error()};
  auto [key, err] = ReadConfiguredPrivateKey();
  if (err) return {"", err};
  return Open(text, key);
}

}  // namespace mycrypto
