// Hook mode decisions taken from environment values.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

#include "hook_mode.hpp"

namespace {

// Feeds a table of values, unset among them, to the marker check and expects an exact match, with
// neither case folding nor trimming.
TEST(IgnoreMarker, OnlyExactlyTrueOrOneAsksForIt) {
    using std::nullopt;
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {"true", true}, {"1", true}, {nullopt, false}, {"", false},
        {"TRUE", false}, {"yes", false}, {" 1", false}, {"true ", false},
    };
    for (const auto& [value, requested] : cases) {
        // An unset value prints as "(unset)", so its failure can be told from the empty string's.
        EXPECT_EQ(vantu::hook::ignore_marker_requested(value), requested) << value.value_or("(unset)");
    }
}

}  // namespace
