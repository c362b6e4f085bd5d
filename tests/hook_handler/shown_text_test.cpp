// What a report line shows of a value: nothing a terminal would act on,
// and no more than a line's worth.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shown_text.hpp"

namespace {

using vantu::hook::printable;
using vantu::hook::shown;

TEST(ShownText, ControlBytesAreWrittenOut) {
    struct Case {
        std::string text;
        std::string shows;
    };
    const std::vector<Case> cases = {
        {"/tmp/vantu-1000/app.sock", "/tmp/vantu-1000/app.sock"},
        {"a\nb\rc", "a\\nb\\rc"},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {std::string("\0\t\x1f\x7f", 4), "\\x00\\x09\\x1f\\x7f"},
        // Printable ASCII, UTF-8 and a backslash stay as they are.
        {" ~\\ caf\xc3\xa9", " ~\\ caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.text), c.shows);
    }
}

TEST(ShownText, LongValuesAreCutAtACharacterAndMarked) {
    const std::string at_limit(256, 'a');
    EXPECT_EQ(shown(at_limit), at_limit);
    EXPECT_EQ(shown(at_limit + "b"), at_limit + "...");
    EXPECT_EQ(shown(std::string(20 * 1024 * 1024, 'x')), std::string(256, 'x') + "...");
    // A two-byte character across the limit is left out whole.
    const std::string before(255, 'a');
    EXPECT_EQ(shown(before + "\xc3\xa9" + "z"), before + "...");
    // A four-byte one starting at the limit's last three bytes as well.
    const std::string early(253, 'a');
    EXPECT_EQ(shown(early + "\xf0\x9f\x98\x80" + "z"), early + "...");
    EXPECT_EQ(shown("abcdef", 3), "abc...");
}

}  // namespace
