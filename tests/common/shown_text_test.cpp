// What a line shows of a value: nothing a terminal would act on, and no
// more than a line's worth.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/shown_text.hpp"

namespace {

using vantu::error_line_value_bytes;
using vantu::printable;
using vantu::shown;
using vantu::ShownValue;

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
    constexpr std::size_t limit = 256;
    const std::string at_limit(limit, 'a');
    EXPECT_EQ(shown(at_limit, limit), at_limit);
    EXPECT_EQ(shown(at_limit + "b", limit), at_limit + "...");
    EXPECT_EQ(shown(std::string(20 * 1024 * 1024, 'x'), limit), std::string(limit, 'x') + "...");
    // A two-byte character across the limit is left out whole.
    const std::string before(limit - 1, 'a');
    EXPECT_EQ(shown(before + "\xc3\xa9" + "z", limit), before + "...");
    // A four-byte one starting at the limit's last three bytes as well.
    const std::string early(limit - 3, 'a');
    EXPECT_EQ(shown(early + "\xf0\x9f\x98\x80" + "z", limit), early + "...");
    EXPECT_EQ(shown("abcdef", 3), "abc...");
}

// A value on standard error: cut first, then written out, so a value of
// control bytes shows at most four times the limit.
TEST(ShownText, ValueOnAnErrorLineIsCutAndWrittenOut) {
    struct Case {
        const char* name;
        std::string value;
        std::string shows;
    };
    const std::string full(error_line_value_bytes, 'p');
    const std::vector<Case> cases = {
        {"plain path", "/tmp/vantu-1000/app sock \xc3\xa9.sock", "/tmp/vantu-1000/app sock \xc3\xa9.sock"},
        {"plain at the limit", full, full},
        {"escape sequences", "/run/\x1b]0;title\x07\x1b[2J", "/run/\\x1b]0;title\\x07\\x1b[2J"},
        {"long", full + std::string(200000, 'q'), full + "..."},
        {"long control bytes", std::string(200000, '\x1b'),
         [] {
             std::string escaped;
             for (std::size_t i = 0; i < error_line_value_bytes; ++i) {
                 escaped += "\\x1b";
             }
             return escaped + "...";
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShownValue(c.value).text(), c.shows);
    }
}

}  // namespace
