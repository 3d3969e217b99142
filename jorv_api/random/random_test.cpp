/*
 * Checks the random texts for length, alphabet and variation, and that a fixed seed makes one of
 * the generators repeatable.
 */
#include "random/random.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RandomTexts, AlphabetsAndLengths) {
  std::string s = utils::RandSeq(2000);
  ASSERT_EQ(s.size(), 2000u);
  // The alphabet leaves out the digit 0.
  EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789"),
            std::string::npos);
  EXPECT_NE(utils::RandSeq(30), utils::RandSeq(30));
  std::string r = utils::RandStringBytesRmndr(500);
  EXPECT_EQ(r.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  utils::SeedGeneralRandom(42);
  std::string a = utils::RandStringBytesRmndr(16);
  // Reseeding restarts the sequence, so both draws must match.
  utils::SeedGeneralRandom(42);
  EXPECT_EQ(utils::RandStringBytesRmndr(16), a);
}

}  // namespace
