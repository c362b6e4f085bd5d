// Joining path parts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/path.hpp"

namespace {

TEST(PathJoining, InsertsOneSeparatorUnlessLeftIsEmptyOrEndsInOne) {
    EXPECT_EQ(vantu::join_path("/tmp", "vantu-1000"), "/tmp/vantu-1000");
    EXPECT_EQ(vantu::join_path("/var/tmp/", "vantu-1000"), "/var/tmp/vantu-1000");
    EXPECT_EQ(vantu::join_path("", "vantu-1000"), "vantu-1000");
    EXPECT_EQ(vantu::join_path("a//", "b"), "a//b");
}

TEST(AbsolutePath, OnlyAPresentValueStartingWithASlash) {
    using std::nullopt;
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {"/", true}, {"/tmp", true}, {"//x", true}, {nullopt, false}, {"", false}, {"tmp", false}, {"./tmp", false},
        {" /tmp", false},
    };
    for (const auto& [path, absolute] : cases) {
        EXPECT_EQ(vantu::is_absolute_path(path), absolute) << path.value_or("(unset)");
    }
}

}  // namespace
