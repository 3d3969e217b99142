// RSA keys: making a key pair and writing it out (PEM, the OpenSSH public-key line), reading the
// server's two PEM key files, RSA PKCS#1 v1.5 encryption and decryption, and the sealing of
// stored secrets that may be longer than one RSA block.
//
// The key files are named by the configuration (`public_key_for_encryption`,
// `private_key_for_decryption`) and read anew at every use, so a replaced key file takes effect
// at once. Every failure of reading or of encryption is logged before it is returned; secrets
// never are.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.hpp"

struct evp_pkey_st;

namespace confs {
struct Configuration;
}

namespace mycrypto {

using base::Error;

struct KeyDeleter {
  void operator()(evp_pkey_st* k) const;
};
// Both halves are OpenSSL keys; a public key holds no private part.
using PrivateKey = std::unique_ptr<evp_pkey_st, KeyDeleter>;
using PublicKey = PrivateKey;

// A new two-prime RSA key of that many bits, checked after generation.
base::Result<PrivateKey> GeneratePrivateKey(int bits);
// PKCS#1 DER in one unencrypted PEM block "RSA PRIVATE KEY"; empty when the key cannot be
// encoded.
std::string EncodePrivateKeyToPEM(const PrivateKey& key);
// The public half as PKCS#1 DER in one PEM block "RSA PUBLIC KEY", the form
// ReadRSAPublicKeyFromFile reads; empty when the key cannot be encoded.
std::string EncodePublicKeyToPEM(const PublicKey& key);
// The OpenSSH authorized-keys line of the key's public half: "ssh-rsa <base64>\n".
base::Result<std::string> GeneratePublicKey(const PublicKey& key);

// The first PEM block of the file, which must be "RSA PUBLIC KEY" holding a PKCS#1 public key.
base::Result<PublicKey> ReadRSAPublicKeyFromFile(const std::string& path);
// The first PEM block of the file, which must be "RSA PRIVATE KEY" holding a PKCS#1 or PKCS#8
// RSA key. A legacy-encrypted block (Proc-Type/DEK-Info headers) is opened with the password
// when one is given.
base::Result<PrivateKey> ReadRSAPrivateKeyFromFile(const std::string& path,
                                                        const std::string& password);

// RSAES-PKCS1-v1_5 under the key; the message may be at most the modulus length - 11 bytes.
base::Result<std::string> EncryptWithPublicKey(std::string_view message, const PublicKey& key);
base::Result<std::string> DecryptWithPrivateKey(std::string_view ciphertext, const PrivateKey& key);

// Sealed secrets. A sealed text is kSealedPrefix followed by standard base64 of
//   RSA-PKCS1-v1_5(256-bit data key) || 12-byte nonce || AES-256-GCM ciphertext || 16-byte tag
// so that a secret of any length can be kept under the RSA key pair.
inline constexpr std::string_view kSealedPrefix = "jorv-sealed:1:";

bool IsSealed(std::string_view text);
// Seals a secret under the public key; an empty secret stays empty.
base::Result<std::string> Seal(std::string_view secret, const PublicKey& key);
// Opens a sealed text with the private key. A text without the sealed prefix is returned as it
// stands (values stored before secrets were sealed).
base::Result<std::string> Open(std::string_view text, const PrivateKey& key);

// The configuration whose key files the functions below read: handed in once at start (by the
// server's wiring), and read at each use. Until one is handed in no key file is named: sealing
// finds no public key and opening a sealed text no private key.
void UseKeyFilesOf(const confs::Configuration* conf);
// The private key of the configured key files.
base::Result<PrivateKey> ReadConfiguredPrivateKey();
// Seal and Open with the configured key files.
base::Result<std::string> SealWithConfiguredKey(std::string_view secret);
base::Result<std::string> OpenWithConfiguredKey(std::string_view text);

}  // namespace mycrypto
