// How failures read.

#include <gtest/gtest.h>

#include <cerrno>

#include "common/failure.hpp"

namespace {

// Checks that a system error reads as its description and number, while a failure made from a
// message keeps it unchanged.
TEST(SystemErrorText, IsDescriptionFollowedByNumber) {
    EXPECT_EQ(vantu::system_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(vantu::system_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(vantu::Failure::with_message("own words").text(), "own words");
}

}  // namespace
