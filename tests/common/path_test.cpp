// Joining path parts.

#include <gtest/gtest.h>

#include <string>

#include "common/path.hpp"

namespace {

TEST(PathJoining, InsertsOneSeparatorUnlessLeftIsEmptyOrEndsInOne) {
    EXPECT_EQ(vantu::join_path("/tmp", "vantu-1000"), "/tmp/vantu-1000");
    EXPECT_EQ(vantu::join_path("/var/tmp/", "vantu-1000"), "/var/tmp/vantu-1000");
    EXPECT_EQ(vantu::join_path("", "vantu-1000"), "vantu-1000");
    EXPECT_EQ(vantu::join_path("a//", "b"), "a//b");
}

}  // namespace
