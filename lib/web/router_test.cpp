#include <gtest/gtest.h>
#include "web/web.hpp"
TEST(Placeholder, Builds) { EXPECT_EQ(web::CleanPath("//a"), "/a"); }
