// Key files for tests: an RSA pair written as the server expects it (PKCS#1 "RSA PRIVATE KEY"
// and "RSA PUBLIC KEY"), and the other encodings a key file may come in.
#pragma once

#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "mycrypto/mycrypto.hpp"
#include "base/base64.hpp"

namespace mycrypto::testing {

// The key encoded by OpenSSL: output "PEM" or "DER", structure "type-specific" (PKCS#1 for
// RSA), "PrivateKeyInfo" (PKCS#8) or "SubjectPublicKeyInfo"; a cipher and passphrase give
// legacy PEM encryption.
inline std::string Encode(evp_pkey_st* key, int selection, const char* output, const char* structure,
                          const char* cipher = nullptr, const std::string& pass = "") {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, output, structure, nullptr), &OSSL_ENCODER_CTX_free);
  if (!enc) throw std::runtime_error("no encoder");
  if (cipher) {
    OSSL_ENCODER_CTX_set_cipher(enc.get(), cipher, nullptr);
    OSSL_ENCODER_CTX_set_passphrase(enc.get(), reinterpret_cast<const unsigned char*>(pass.data()), pass.size());
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) throw std::runtime_error("encoding failed");
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// A PEM block of that type around the bytes.
inline std::string Pem(const std::string& type, const std::string& der) {
  const std::string enc = base::Base64Encode(der);
  std::string out = "-----BEGIN " + type + "-----\n";
  for (size_t p = 0; p < enc.size(); p += 64) out += enc.substr(p, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A fresh 2048-bit pair in a folder of its own; the paths are what the configuration names.
struct KeyPair {
  PrivateKey key;
  std::filesystem::path dir, privatePath, publicPath;

  KeyPair() {
    auto [k, err] = GeneratePrivateKey(2048);
    if (err) throw std::runtime_error(err.Text());
    key = std::move(k);
    char tmpl[] = "/tmp/jorv-keys-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    privatePath = dir / "id_rsa_jorv";
    publicPath = dir / "id_rsa_jorv.pub.pem";
    WriteFile(privatePath, EncodePrivateKeyToPEM(key));
    WriteFile(publicPath, EncodePublicKeyToPEM(key));
  }
  ~KeyPair() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
};

// A well-formed OpenSSH key line ("ssh-ed25519 <blob>") whose key bytes are the tag: distinct
// tags give distinct lines, without the cost of making a key.
inline std::string KeyLine(std::string_view tag) {
  auto field = [](std::string_view f) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((f.size() >> shift) & 0xFF);
    return out + std::string(f);
  };
  return "ssh-ed25519 " + base::Base64Encode(field("ssh-ed25519") + field(tag));
}

}  // namespace mycrypto::testing
