/*
 * Checks the alphabets and lengths of the random texts, and that one seed gives one sequence.
 */
#include "mycrypto/random.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RandomTexts, AlphabetsAndLengths) {
  std::string s = mycrypto::RandSeq(2000);
  ASSERT_EQ(s.size(), 2000u);
  EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789"),
            std::string::npos);
  // With 61^30 possible texts, two equal draws would mean a broken source rather than chance.
  EXPECT_NE(mycrypto::RandSeq(30), mycrypto::RandSeq(30));
  std::string r = mycrypto::RandStringBytesRmndr(500);
  EXPECT_EQ(r.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  mycrypto::SeedGeneralRandom(42);
  std::string a = mycrypto::RandStringBytesRmndr(16);
  // Seeding again restarts the sequence, so the same 16 letters must come back.
  mycrypto::SeedGeneralRandom(42);
  EXPECT_EQ(mycrypto::RandStringBytesRmndr(16), a);
}

}  // namespace
