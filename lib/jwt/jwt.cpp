/*
 * Signs and checks HS256 tokens and cookie values, and makes and checks bcrypt password hashes.
 * Both kinds of signature come from HmacSha256, which reuses one keyed OpenSSL context per thread.
 * The two verifiers recompute the MAC over the received text and compare it before they look at
 * claims, timestamp or value. HmacSha256 signals failure with an empty string, which SignHS256 and
 * both verifiers catch by testing for 32 bytes.
 */
#include "jwt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <array>
#include <charconv>
#include <cstring>

namespace jwt {

namespace {

// The strict handler throws on a string that is not UTF-8; SignHS256 catches that and turns it
// into an error.
std::string dumpCompact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Splits "a.b.c" into exactly three parts.
bool splitToken(std::string_view token, std::string_view parts[3]) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  // A third dot means four or more parts. Empty parts pass here and are left to the caller's
  // checks.
  if (token.find('.', second + 1) != std::string_view::npos) return false;
  parts[0] = token.substr(0, first);
  parts[1] = token.substr(first + 1, second - first - 1);
  parts[2] = token.substr(second + 1);
  return true;
}

}  // namespace

namespace {

// A keyed HMAC-SHA256 context per thread. Every request checks a cookie or token with the same
// key, and setting a context up (fetching the algorithm, hashing the key) costs several times
// the MAC of a short text; a context made for the key is only reset between uses.
class KeyedMac {
 public:
  ~KeyedMac() {
    EVP_MAC_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  // Needs room for EVP_MAX_MD_SIZE bytes at md. The context is made on the first call and kept
  // until the thread ends.
  bool Compute(std::string_view key, std::string_view data, unsigned char* md, size_t* len) {
    if (!ctx_) {
      static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (!mac || !(ctx_ = EVP_MAC_CTX_new(mac))) return false;
    }
    bool ok;
    // keyed_ guards against a failed setup: key_ already holds the new key then, but the context
    // was never keyed with it.
    if (keyed_ && key == key_) {
      // A null key keeps the key and digest already set and only restarts the computation after
      // the previous final.
      ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;  // the same key again
    } else {
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
      // Wiped before the assignment, which may overwrite only part of the old key: a 32-byte key
      // after a 64-byte one would leave the tail in memory.
      OPENSSL_cleanse(key_.data(), key_.size());
      key_.assign(key);
      ok = EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key_.data()), key_.size(), params) == 1;
      keyed_ = ok;
    }
    return ok && EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
           EVP_MAC_final(ctx_, md, len, EVP_MAX_MD_SIZE) == 1;
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;
  bool keyed_ = false;
};

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  if (!key.empty()) {
    // One per thread, so the context needs no lock. Calls that alternate between two keys set it
    // up afresh each time.
    thread_local KeyedMac mac;
    size_t len = 0;
    if (!mac.Compute(key, data, md.data(), &len)) return std::string();
    return std::string(reinterpret_cast<const char*>(md.data()), len);
  }
  unsigned int len = 0;
  // HMAC() takes a null key pointer for an empty key badly on some versions: give it a byte.
  static const unsigned char kEmpty = 0;
  if (!HMAC(EVP_sha256(), &kEmpty, 0, reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data(),
            &len)) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may carry null pointers, so they never reach CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> SignHS256(const nlohmann::json& claims, std::string_view key) {
  Result<std::string> r;
  if (!claims.is_object()) {
    r.err = "claims must be a JSON object";
    return r;
  }
  std::string body;
  try {
    body = dumpCompact(claims);
  } catch (const std::exception& e) {
    r.err = std::string("claims cannot be encoded: ") + e.what();
    return r;
  }
  // The MAC covers the encoded text, not the JSON, so a verifier need not reproduce key order or
  // spacing.
  std::string signing = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                        Base64UrlEncode(body);
  std::string mac = HmacSha256(key, signing);
  if (mac.size() != 32) {
    r.err = "HMAC-SHA256 failed";
    return r;
  }
  r.value = signing + "." + Base64UrlEncode(mac);
  return r;
}

Result<nlohmann::json> VerifyHS256(std::string_view token, std::string_view key, std::time_t now) {
  Result<nlohmann::json> r;
  std::string_view parts[3];
  if (!splitToken(token, parts)) {
    r.err = "token is malformed: token contains an invalid number of segments";
    return r;
  }
  auto header_text = Base64UrlDecode(parts[0]);
  if (!header_text) {
    r.err = "token is malformed: could not base64 decode header";
    return r;
  }
  // With exceptions turned off, a parse failure yields a discarded value instead of a throw.
  nlohmann::json header = nlohmann::json::parse(*header_text, nullptr, false);
  if (header.is_discarded() || !header.is_object()) {
    r.err = "token is malformed: header is not a JSON object";
    return r;
  }
  auto alg = header.find("alg");
  // The match is exact, so "none" and "hs256" are both refused before any MAC is computed.
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    r.err = "token is unverifiable: signing method is not HS256";
    return r;
  }
  auto sig = Base64UrlDecode(parts[2]);
  // The signed text is the token up to its second dot: for "aa.bbb.cc" that is 2 + 1 + 3 = 6
  // characters, "aa.bbb".
  std::string expected = HmacSha256(key, token.substr(0, parts[0].size() + 1 + parts[1].size()));
  // The size test matters: a failed HMAC is empty and would compare equal to an empty signature.
  if (!sig || expected.size() != 32 || !ConstantTimeEqual(*sig, expected)) {
    r.err = "token signature is invalid: signature is invalid";
    return r;
  }
  auto claims_text = Base64UrlDecode(parts[1]);
  if (!claims_text) {
    r.err = "token is malformed: could not base64 decode claims";
    return r;
  }
  nlohmann::json claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) {
    r.err = "token is malformed: claims are not a JSON object";
    return r;
  }
  // Returns 1 for a number, 0 when the claim is absent and -1 for another type; out is written
  // only for 1.
  auto timeClaim = [&](const char* name, double& out) -> int {
    auto it = claims.find(name);
    if (it == claims.end()) return 0;
    if (!it->is_number()) return -1;
    out = it->get<double>();
    return 1;
  };
  double t = 0;
  int has = timeClaim("exp", t);
  // There is no leeway: with exp 1000 the token passes at 999 and is expired at 1000.
  if (has < 0 || (has > 0 && !(static_cast<double>(now) < t))) {
    r.err = has < 0 ? "token is malformed: exp is not a number" : "token has invalid claims: token is expired";
    return r;
  }
  has = timeClaim("nbf", t);
  // Equality passes here, unlike exp: nbf 1000 is refused at 999 and accepted at 1000.
  if (has < 0 || (has > 0 && t > static_cast<double>(now))) {
    r.err = has < 0 ? "token is malformed: nbf is not a number" : "token has invalid claims: token is not valid yet";
    return r;
  }
  has = timeClaim("iat", t);
  // An issuer whose clock runs ahead gets its tokens refused until this clock catches up with iat.
  if (has < 0 || (has > 0 && t > static_cast<double>(now))) {
    r.err = has < 0 ? "token is malformed: iat is not a number" : "token has invalid claims: token used before issued";
    return r;
  }
  r.value = std::move(claims);
  return r;
}

std::string SignCookieValue(std::string_view name, std::string_view value, std::string_view key,
                            std::time_t now) {
  // Base64url has no '|', so the first two bars of the finished text are the separators whatever
  // the value holds.
  std::string payload = std::to_string(static_cast<int64_t>(now)) + "|" + Base64UrlEncode(value);
  // The name goes into the MAC but not into the cookie, so the verifier has to supply the same
  // one.
  std::string mac = HmacSha256(key, std::string(name) + "|" + payload);
  return Base64UrlEncode(payload + "|" + mac);
}

Result<std::string> VerifyCookieValue(std::string_view name, std::string_view cookie,
                                      std::string_view key, int64_t max_age_seconds,
                                      std::time_t now) {
  Result<std::string> r;
  auto raw = Base64UrlDecode(cookie);
  if (!raw) {
    r.err = "securecookie: the value is not valid";
    return r;
  }
  // timestamp "|" value "|" mac; the mac is raw bytes and may hold '|', so split from the left.
  size_t a = raw->find('|');
  // A missing first bar carries npos into b, so one test covers both.
  size_t b = a == std::string::npos ? a : raw->find('|', a + 1);
  if (b == std::string::npos) {
    r.err = "securecookie: the value is not valid";
    return r;
  }
  // Both views point into raw. For "1700|YWJj|" plus the MAC, a is 4 and b is 9: the payload is
  // "1700|YWJj" and the MAC starts at 10.
  std::string_view payload(raw->data(), b);
  std::string_view mac(raw->data() + b + 1, raw->size() - b - 1);
  std::string expected = HmacSha256(key, std::string(name) + "|" + std::string(payload));
  if (expected.size() != 32 || !ConstantTimeEqual(mac, expected)) {
    r.err = "securecookie: the value is not valid";
    return r;
  }
  int64_t ts = 0;
  auto [p, ec] = std::from_chars(raw->data(), raw->data() + a, ts);
  // The number must fill the whole field; "17x" stops the parse early and is refused.
  if (ec != std::errc() || p != raw->data() + a) {
    r.err = "securecookie: invalid timestamp";
    return r;
  }
  // Allows 60 seconds of clock difference: at now 1000, 1060 passes and 1061 does not.
  if (ts > static_cast<int64_t>(now) + 60) {
    r.err = "securecookie: timestamp is too new";
    return r;
  }
  // The limit itself still passes: at now 1000 with a maximum age of 100, 900 is accepted and 899
  // has expired.
  if (max_age_seconds > 0 && ts < static_cast<int64_t>(now) - max_age_seconds) {
    r.err = "securecookie: expired timestamp";
    return r;
  }
  auto value = Base64UrlDecode(payload.substr(a + 1));
  if (!value) {
    r.err = "securecookie: the value is not valid";
    return r;
  }
  r.value = std::move(*value);
  return r;
}

namespace {

bool isBcryptHash(std::string_view h) {
  // "$2x$NN$" + 53 characters of the bcrypt alphabet.
  if (h.size() != 60) return false;
  if (h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') || h[3] != '$')
    return false;
  // Checks the form of the cost, not its range: "39" passes here and is left to crypt_rn.
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9' || h[6] != '$') return false;
  for (size_t i = 7; i < h.size(); ++i) {
    char c = h[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  Result<std::string> r;
  // bcrypt reads only 72 bytes, so longer passwords sharing those would get interchangeable
  // hashes.
  if (password.size() > 72) {
    r.err = "bcrypt: password length exceeds 72 bytes";
    return r;
  }
  // crypt_rn takes a C string and would stop at the NUL, hashing "ab\0cd" as "ab".
  if (password.find('\0') != std::string_view::npos) {
    r.err = "bcrypt: password holds a NUL byte";
    return r;
  }
  if (cost < 4 || cost > 31) {
    r.err = "bcrypt: cost out of range";
    return r;
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random input makes libxcrypt draw the salt from the system's random source.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                        sizeof setting)) {
    r.err = std::string("bcrypt: could not make a salt: ") + std::strerror(errno);
    return r;
  }
  std::string pw(password);
  crypt_data data{};
  const char* out = crypt_rn(pw.c_str(), setting, &data, sizeof data);
  OPENSSL_cleanse(pw.data(), pw.size());
  if (!out || !isBcryptHash(out)) {
    OPENSSL_cleanse(&data, sizeof data);
    r.err = "bcrypt: hashing failed";
    return r;
  }
  // out points into data, so the hash must be copied before data is wiped.
  r.value = out;
  OPENSSL_cleanse(&data, sizeof data);
  return r;
}

Result<bool> ComparePassword(std::string_view hash, std::string_view password) {
  Result<bool> r;
  r.value = false;
  // Without this, crypt_rn would pick another hash method from the stored text's prefix.
  if (!isBcryptHash(hash)) {
    r.err = "crypto/bcrypt: hashedSecret is not a bcrypt hash";
    return r;
  }
  if (password.find('\0') != std::string_view::npos) {
    r.err = "crypto/bcrypt: hashedPassword is not the hash of the given password";
    return r;
  }
  std::string pw(password);
  // The stored hash serves as the setting: crypt_rn takes variant, cost and salt from its start
  // and repeats them in its output, so a match is equality of the whole text.
  std::string setting(hash);
  crypt_data data{};
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), &data, sizeof data);
  OPENSSL_cleanse(pw.data(), pw.size());
  // Compared before the wipe below, because out points into data; a null result counts as a
  // mismatch.
  bool same = out && ConstantTimeEqual(out, hash);
  OPENSSL_cleanse(&data, sizeof data);
  if (!same) {
    r.err = "crypto/bcrypt: hashedPassword is not the hash of the given password";
    return r;
  }
  r.value = true;
  return r;
}

}  // namespace jwt
