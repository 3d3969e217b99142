/*
 * Checks file digests against known hex values, using real files in a temporary folder. The
 * fixture makes that folder before each test and removes it afterwards, and its write helper turns
 * a name and some content into a path for OfFile. Successful calls are compared value by value,
 * failed ones by their exact error text.
 */
#include "digest/digest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace digest {
namespace {

class FileDigests : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/digest_test.XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array, and dir_ is
    // copied from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(FileDigests, KnownValuesInTheOrderAsked) {
  const std::string abc = write("abc", "abc");
  struct Case {
    std::string path;
    std::initializer_list<Algorithm> algos;
    std::vector<std::string> want;
  } cases[] = {
      {abc, {Algorithm::MD5}, {"900150983cd24fb0d6963f7d28e17f72"}},
      {abc,
       {Algorithm::SHA256, Algorithm::MD5},
       {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "900150983cd24fb0d6963f7d28e17f72"}},
      {write("empty", ""), {Algorithm::MD5}, {"d41d8cd98f00b204e9800998ecf8427e"}},
  };
  for (const auto& c : cases) {
    auto d = OfFile(c.path, c.algos);
    ASSERT_FALSE(d.err) << d.err.Text();
    EXPECT_EQ(d.value, c.want) << c.path;
  }
}

TEST_F(FileDigests, AFileOverOneReadIsReadWhole) {
  auto d = OfFile(write("big", std::string(200000, 'a')), {Algorithm::SHA256});
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.value[0], "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
}

TEST_F(FileDigests, FailuresNameTheStepAndPath) {
  auto missing = OfFile(dir_ + "/missing", {Algorithm::MD5});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.Text(), "open " + dir_ + "/missing: No such file or directory");
  // A folder can be opened for reading, so the failure comes one step later, at the read.
  auto folder = OfFile(dir_, {Algorithm::MD5});
  ASSERT_TRUE(folder.err);
  EXPECT_EQ(folder.err.Text(), "read " + dir_ + ": Is a directory");
}

}  // namespace
}  // namespace digest
