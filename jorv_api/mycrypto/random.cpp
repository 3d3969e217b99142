/*
 * Builds random texts from two separate sources: OpenSSL's RAND_bytes for RandSeq, and one
 * mt19937_64 shared by the whole process for the rest. RandStringBytesRmndr draws each letter
 * through GeneralRandInt63, so SeedGeneralRandom fixes its output too.
 */
#include "mycrypto/random.hpp"

#include <openssl/rand.h>

#include <mutex>
#include <random>

namespace mycrypto {

namespace {

std::mutex generalMx;
// Starts from the fixed seed 1, so each run repeats the same sequence until SeedGeneralRandom is
// called.
std::mt19937_64 generalGen(1);

}  // namespace

std::string RandSeq(size_t n) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789";
  constexpr unsigned kCount = sizeof kLetters - 1;  // 61
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char b[64];
    if (RAND_bytes(b, sizeof b) != 1) return std::string();
    for (unsigned char c : b) {
      // Rejection sampling keeps the draw uniform: 244 = 4 * 61.
      if (c >= 244) continue;
      out += kLetters[c % kCount];
      if (out.size() == n) break;
    }
  }
  return out;
}

void SeedGeneralRandom(uint64_t seed) {
  std::lock_guard<std::mutex> lock(generalMx);
  generalGen.seed(seed);
}

int64_t GeneralRandInt63() {
  std::lock_guard<std::mutex> lock(generalMx);
  // The shift clears the top bit, so the result is never negative and "% 52" stays a valid index.
  return static_cast<int64_t>(generalGen() >> 1);
}

std::string RandStringBytesRmndr(size_t n) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out += kLetters[GeneralRandInt63() % 52];
  return out;
}

}  // namespace mycrypto
