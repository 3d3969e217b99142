// The server's RSA key pair: reading the two PEM key files, RSA PKCS#1 v1.5 encryption and
// decryption, and the sealing of stored secrets that may be longer than one RSA block.
//
// The key files are named by the configuration (`public_key_for_encryption`,
// `private_key_for_decryption`) and read anew at every use, so a replaced key file takes effect
// at once. Every failure is logged before it is returned; secrets never are.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "utils/http_helpers.hpp"
#include "utils/util.hpp"

namespace mycrypto {

using utils::Error;
// Both halves are OpenSSL keys; a public key holds no private part.
using PrivateKey = utils::PrivateKey;
using PublicKey = utils::PrivateKey;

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

// The same two with the key files named by the configuration.
base::Result<std::string> SealWithConfiguredKey(std::string_view secret);
base::Result<std::string> OpenWithConfiguredKey(std::string_view text);

}  // namespace mycrypto
