// Reading environment variables.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <optional>
#include <string_view>

#include "common/env.hpp"

namespace {

// Sets one variable to each kind of value in turn and reads it back; unsetting it first keeps an
// inherited value from deciding the opening check.
TEST(EnvValue, UnsetAndNotUtf8AreAbsentEmptyIsPresent) {
    const char* name = "VANTU_TEST_ENV_VALUE";
    ::unsetenv(name);
    EXPECT_EQ(vantu::env_value(name), std::nullopt);
    ::setenv(name, "", 1);
    EXPECT_EQ(vantu::env_value(name), std::optional<std::string_view>(""));
    ::setenv(name, "/bad\xFF", 1);
    // Text that is not UTF-8 reads as unset.
    EXPECT_EQ(vantu::env_value(name), std::nullopt);
    ::setenv(name, "/var/tmp", 1);
    EXPECT_EQ(vantu::env_value(name), std::optional<std::string_view>("/var/tmp"));
    ::unsetenv(name);
}

}  // namespace
