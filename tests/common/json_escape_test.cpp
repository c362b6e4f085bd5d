// JSON string escaping.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_escape.hpp"

namespace {

using namespace std::string_literals;

TEST(JsonEscaping, EscapesBackslashQuoteAndEveryControlCharacter) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // The s suffix matters in the NUL row: it makes the left side a std::string, so the '\0' is
    // appended as a character. On a bare literal, + '\0' would only add zero to a pointer and the
    // NUL would be lost.
    const std::vector<Case> cases = {
        {"/home/ana/proj", "/home/ana/proj"},
        {R"(a"b\c)", R"(a\"b\\c)"},
        {"line\nnext", R"(line\nnext)"},
        {"\t\r\b\f", R"(\t\r\b\f)"},
        {"\x01\x1F"s + '\0', R"(\u0001\u001f\u0000)"},
        {"\x7F/caf\xC3\xA9", "\x7F/caf\xC3\xA9"},    // DEL, slash and non-ASCII stay
        {R"(\n)", R"(\\n)"},                          // an escape-looking text stays literal
    };
    for (const Case& c : cases) {
        // PrintToString writes control bytes out in the failure message.
        EXPECT_EQ(vantu::escape_json(c.text), c.escaped) << testing::PrintToString(c.text);
    }
}

}  // namespace
