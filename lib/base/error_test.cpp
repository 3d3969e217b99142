/*
 * Checks the error value and Result through a small detail type and a function that can fail. The
 * first test builds errors from a text, a code and a structured detail and reads each back. The
 * second covers both sides of a Result.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct PeerBody : base::ErrorDetail {
  int code = 0;
  std::string message;
  std::string Text() const override { return "peer " + std::to_string(code) + ": " + message; }
};

base::Result<int> half(int n) {
  // The string turns into an Error implicitly, and {} leaves the value at 0, which the test below
  // relies on.
  if (n % 2) return {{}, "odd: " + std::to_string(n)};
  return {n / 2, {}};
}

TEST(Error, KindsOfError) {
  base::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");

  base::Error text = "broken";
  EXPECT_TRUE(text);
  EXPECT_EQ(text.Text(), "broken");
  EXPECT_FALSE(text.IsNotFound());
  EXPECT_EQ(text.As<PeerBody>(), nullptr);

  base::Error dup("Duplicate entry", 1062);
  EXPECT_TRUE(dup.IsDuplicate());
  EXPECT_EQ(dup.Code(), 1062u);

  base::Error nf = base::Error::NotFound();
  EXPECT_TRUE(nf.IsNotFound());
  EXPECT_EQ(nf.Text(), base::kRecordNotFound);

  PeerBody b;
  b.code = 7;
  b.message = "no";
  // The Error holds its own copy of b, and As<PeerBody>() finds it by its dynamic type.
  base::Error peer = b;
  ASSERT_NE(peer.As<PeerBody>(), nullptr);
  EXPECT_EQ(peer.As<PeerBody>()->code, 7);
  EXPECT_EQ(peer.Text(), "peer 7: no");
  base::Error gone = base::Error("no such user").WithStatus(404);
  EXPECT_EQ(gone.Status(), 404);
  EXPECT_EQ(gone.Text(), "no such user");
  EXPECT_EQ(text.Status(), 0);
  base::Error peer404 = peer.WithStatus(404);
  // Comparing addresses shows that WithStatus copies the pointer to the detail, not the detail
  // itself.
  EXPECT_EQ(peer404.As<PeerBody>(), peer.As<PeerBody>());
  // Copies share the detail.
  base::Error copy = peer;
  EXPECT_EQ(copy.As<PeerBody>(), peer.As<PeerBody>());
}

TEST(Result, StructuredBindingAndOk) {
  auto [v, err] = half(8);
  EXPECT_FALSE(err);
  EXPECT_EQ(v, 4);
  auto odd = half(3);
  EXPECT_FALSE(odd.ok());
  EXPECT_EQ(odd.err.Text(), "odd: 3");
  EXPECT_EQ(odd.value, 0);
  base::Result<std::vector<int>> list{{1, 2}, {}};
  EXPECT_TRUE(list.ok());
  EXPECT_EQ(list.value.size(), 2u);
}

}  // namespace
