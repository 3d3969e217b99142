/*
 * Pins down the behaviour of base64url coding, HMAC-SHA256, HS256 tokens, signed cookie values and
 * bcrypt passwords, checking accepted inputs next to near misses. Results are compared with RFC
 * 4231 values, tokens from PyJWT and hashes from python3-bcrypt, so an error made alike in signing
 * and verifying still shows. The current time is passed in as plain seconds, which lets the tests
 * hit exact limits without reading a clock. The tests share only constants and can run in any
 * order.
 */
#include "jwt/jwt.hpp"

#include <gtest/gtest.h>

namespace {

// Made by an independent implementation (PyJWT) with the key "k3y".
constexpr char kPyToken[] =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJjbGllbnQiOiJ4IiwiZXhwIjo0MTAyNDQ0ODAwfQ."
    "c4s9oX7bj-0bKln6bHFCil7oOgS6Ekx2RFXHRlXf3Js";
constexpr char kPyHS512[] =
    "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9.eyJhIjoxfQ.sGV6o28xuWd3RnUNectPGSs1gnEkGUKaM0NThq5_"
    "BKAOOPHzzGN2R0T1CJy4gOK5Ci87b8RyH6YPV5EkMQYInw";
constexpr char kPyExpired[] =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJhIjoxLCJleHAiOjEwMDB9."
    "fbyWRHH318-aiyygXICy4aNaFyloU0xhpU7ZlV-CdU8";

TEST(Base64Url, RoundTripAndStrictness) {
  // Lengths 0 to 6 cover every remainder modulo 3, and so every size of last group. The final
  // string needs its explicit length because it ends in a zero byte.
  for (const std::string& s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\0", 3)}) {
    auto back = jwt::Base64UrlDecode(jwt::Base64UrlEncode(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  // The bits 111110 111111 1111, padded with 00, give 62, 63 and 60: the two characters that
  // differ from plain base64, then '8'.
  EXPECT_EQ(jwt::Base64UrlEncode("\xfb\xff"), "-_8");
  // Refused in turn: padding, a lone character (6 bits make no byte), non-zero leftover bits ("f"
  // is "Zg", not "Zh"), the plain base64 alphabet, and a space.
  for (const char* bad : {"Zg==", "Z", "Zh", "a+b/", "ab c"}) {
    EXPECT_FALSE(jwt::Base64UrlDecode(bad).has_value()) << bad;
  }
}

TEST(HmacSha256, Rfc4231Cases) {
  // The same key twice in a row, another key, then the first again: a kept context must start
  // each MAC afresh and follow a change of key.
  const std::string jefe = "Jefe", data = "what do ya want for nothing?", case2 = "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM";
  EXPECT_EQ(jwt::Base64UrlEncode(jwt::HmacSha256(jefe, data)), case2);
  EXPECT_EQ(jwt::Base64UrlEncode(jwt::HmacSha256(jefe, data)), case2);
  EXPECT_EQ(jwt::Base64UrlEncode(jwt::HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "sDRMYdjbOFNcqK_OrwvxK4gdwgDJgz2nJuk3bC4yz_c");
  EXPECT_EQ(jwt::Base64UrlEncode(jwt::HmacSha256(jefe, data)), case2);
}

TEST(Token, VerifiesAnIndependentlyMadeToken) {
  auto r = jwt::VerifyHS256(kPyToken, "k3y", 1700000000);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_EQ(r.value["client"], "x");
}

TEST(Token, SignThenVerify) {
  nlohmann::json claims = {{"client", R"({"UserID":"7"})"}, {"exp", 2000}};
  auto t = jwt::SignHS256(claims, "secret");
  ASSERT_TRUE(t.ok());
  // Compared as text, so the header's field order and spacing count too; PyJWT writes the same
  // segment.
  EXPECT_EQ(t.value.substr(0, t.value.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  auto r = jwt::VerifyHS256(t.value, "secret", 1999);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_EQ(r.value, claims);
}

TEST(Token, RefusesBadTokens) {
  auto good = jwt::SignHS256({{"a", 1}}, "secret").value;
  std::string flipped = good;
  // The last of the 43 signature characters holds 4 MAC bits and 2 zero bits. Changing it to 'A'
  // alters the MAC; changing 'A' to 'B' sets a leftover bit, which strict decoding refuses.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  std::string body_swapped = good.substr(0, good.find('.') + 1) + jwt::Base64UrlEncode(R"({"a":2})") +
                             good.substr(good.rfind('.'));
  // The closing dot leaves an empty third segment, so the token is not refused merely for its
  // segment count.
  std::string none = jwt::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                     jwt::Base64UrlEncode(R"({"a":1})") + ".";
  // An HS256 MAC over a header that claims another algorithm is still refused.
  std::string other_alg_input = jwt::Base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})") + "." +
                                jwt::Base64UrlEncode(R"({"a":1})");
  std::string other_alg = other_alg_input + "." +
                          jwt::Base64UrlEncode(jwt::HmacSha256("secret", other_alg_input));
  struct Case {
    std::string name, token, key;
    time_t now;
  } cases[] = {
      {"wrong key", good, "Secret", 100},
      {"flipped signature", flipped, "secret", 100},
      {"altered claims", body_swapped, "secret", 100},
      {"alg none", none, "secret", 100},
      {"alg HS512 with HS256 mac", other_alg, "secret", 100},
      {"HS512 token", kPyHS512, "k3y", 100},
      {"expired", kPyExpired, "k3y", 1000},
      {"two segments", "a.b", "secret", 100},
      {"four segments", good + ".x", "secret", 100},
      {"empty", "", "secret", 100},
  };
  for (const auto& c : cases) {
    auto r = jwt::VerifyHS256(c.token, c.key, c.now);
    EXPECT_FALSE(r.ok()) << c.name;
  }
  // The same token and key pass one second earlier, so the refusal at 1000 in the table comes from
  // the time alone.
  EXPECT_TRUE(jwt::VerifyHS256(kPyExpired, "k3y", 999).ok());
}

TEST(Token, TimeClaimsMustBeNumbers) {
  // The text names a time far after 100, so only its type can cause the refusal.
  auto t = jwt::SignHS256({{"exp", "4102444800"}}, "k").value;
  EXPECT_FALSE(jwt::VerifyHS256(t, "k", 100).ok());
  auto future_nbf = jwt::SignHS256({{"nbf", 200}}, "k").value;
  EXPECT_FALSE(jwt::VerifyHS256(future_nbf, "k", 100).ok());
  // The nbf second itself is accepted, whereas the exp second is already too late.
  EXPECT_TRUE(jwt::VerifyHS256(future_nbf, "k", 200).ok());
}

TEST(Cookie, SignVerifyAgeAndBinding) {
  std::string c = jwt::SignCookieValue("jorv2_session", "{\"client\":\"x|y\"}", "key", 1000);
  auto r = jwt::VerifyCookieValue("jorv2_session", c, "key", 2592000, 1000 + 2592000);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_EQ(r.value, "{\"client\":\"x|y\"}");
  // An age of exactly 2592000 seconds passed above; one second more is refused.
  EXPECT_FALSE(jwt::VerifyCookieValue("jorv2_session", c, "key", 2592000, 1001 + 2592000).ok());
  EXPECT_FALSE(jwt::VerifyCookieValue("other", c, "key", 0, 1000).ok());
  EXPECT_FALSE(jwt::VerifyCookieValue("jorv2_session", c, "yek", 0, 1000).ok());
  EXPECT_FALSE(jwt::VerifyCookieValue("jorv2_session", c, "key", 0, 800).ok());  // from the future
  std::string tampered = c;
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(jwt::VerifyCookieValue("jorv2_session", tampered, "key", 0, 1000).ok());
  EXPECT_FALSE(jwt::VerifyCookieValue("jorv2_session", "garbage!", "key", 0, 1000).ok());
}

TEST(Bcrypt, HashAndCompare) {
  // Cost 4 is the lowest bcrypt allows and keeps the test quick.
  auto h = jwt::HashPassword("secret-pw", 4);
  ASSERT_TRUE(h.ok()) << h.err.Text();
  EXPECT_EQ(h.value.substr(0, 7), "$2b$04$");
  EXPECT_TRUE(jwt::ComparePassword(h.value, "secret-pw").value);
  EXPECT_FALSE(jwt::ComparePassword(h.value, "secret-pX").value);
  EXPECT_EQ(jwt::HashPassword("x", 10).value.substr(0, 7), "$2b$10$");
}

TEST(Bcrypt, ComparesIndependentHashes) {
  // Made by python3-bcrypt.
  for (const char* h : {"$2b$04$u.0A4q.uWJ2BKmxaVL0qpu.V1ch/B7jy5DfBziw8ai/CjpMXUWfIW",
                        "$2a$04$gzUaNgrHvLMiNNiLYG031ee.05RK5WUCuj7pq06Pl/gFhT/dBfabi"}) {
    EXPECT_TRUE(jwt::ComparePassword(h, "secret-pw").value) << h;
    EXPECT_FALSE(jwt::ComparePassword(h, "secret-p").value) << h;
  }
}

TEST(Bcrypt, RefusesWhatCannotBeHashedOrCompared) {
  // Bcrypt uses at most 72 bytes of a password, so a longer one is refused rather than silently
  // cut.
  EXPECT_FALSE(jwt::HashPassword(std::string(73, 'a')).ok());
  EXPECT_TRUE(jwt::HashPassword(std::string(72, 'a'), 4).ok());
  // The explicit length keeps the zero byte in the password; C string handling would stop after
  // "a".
  EXPECT_FALSE(jwt::HashPassword(std::string("a\0b", 3), 4).ok());
  // Stored texts that are not bcrypt hashes never confirm, even the text itself or a DES salt.
  for (const char* stored : {"", "plaintext", "abJnggxhB/yWI", "$1$salt$qJH7.N4xYta3aEG/dfqo/0",
                             "$2b$04$u.0A4q.uWJ2BKmxaVL0qpu.V1ch/B7jy5DfBziw8ai/CjpMXUWfI"}) {
    // Comparing a stored text with itself catches a fallback to plain equality. The last entry is
    // a bcrypt hash one character short.
    EXPECT_FALSE(jwt::ComparePassword(stored, stored).value) << stored;
    EXPECT_FALSE(jwt::ComparePassword(stored, "secret-pw").value) << stored;
  }
}

}  // namespace
