#include <gtest/gtest.h>
#include "web/web.hpp"
TEST(ServerPlaceholder, Builds) { EXPECT_EQ(web::CleanPath("//a"), "/a"); }
