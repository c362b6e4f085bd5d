// How watch shows a message: its line, and the time stamp in front.

#include "watch_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using vantu::hook::watch_line;
using vantu::hook::watch_shown_bytes;
using vantu::hook::watch_time_stamp;
using vantu::hook::WatchMessage;

// Whatever arrives, the line is one line of valid UTF-8 that a terminal only
// shows; the framing newline alone is taken off.
TEST(WatchLine, ShowsTheMessageOnOneSafeLine) {
    struct Case {
        const char* name;
        std::string message;
        std::string shown;
    };
    const Case cases[] = {
        {"framing newline taken off", "{\"a\":1}\n", "{\"a\":1}"},
        {"only the last newline is framing", "{\n\"a\":1}\n\n", "{\\n\"a\":1}\\n"},
        {"no framing newline: shown whole", "{\"a\":1}", "{\"a\":1}"},
        {"empty message", "", ""},
        {"tab and carriage return", "a\tb\r\n", "a\\tb\\r"},
        {"escape sequence and DEL", "\x1b[31mred\x7f", "\\u001b[31mred\\u007f"},
        {"NUL", std::string("a\0b", 3), "a\\u0000b"},
        {"C1 control (CSI)", "a\xc2\x9b" "31m", "a\\u009b31m"},
        {"first and last C1 controls", "\xc2\x80" "a\xc2\x9f", "\\u0080a\\u009f"},
        {"non-ASCII text kept", "caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0", "caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0"},
        {"JSON escapes kept as they are", R"({"p":"a\nb\\"})", R"({"p":"a\nb\\"})"},
        {"invalid bytes become U+FFFD", "a\xff\xc3(b", "a\xef\xbf\xbd\xef\xbf\xbd(b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(watch_line("12:00", c.message), "12:00 " + c.shown + "\n");
    }
}

// However it arrives, a message's line shows at most its first
// watch_shown_bytes, cut on a character, and then its size without the
// framing newline.
TEST(WatchLine, ALongMessageShowsItsStartAndItsSize) {
    const std::string a(watch_shown_bytes, 'a');
    const std::string check = "\xe2\x9c\x93";  // three bytes
    struct Case {
        const char* name;
        std::string message;
        std::string shown;
    };
    const Case cases[] = {
        {"nothing", "", ""},
        {"short", "{\"a\":1}\n", "{\"a\":1}"},
        {"as long as shown, framing newline apart", a + "\n", a},
        {"as long as shown, without framing newline", a, a},
        {"as long as shown, its own newline last", a.substr(1) + "\n\n", a.substr(1) + "\\n"},
        {"a byte more", a + "b\n", a + "... (65537 bytes in all)"},
        {"a byte more, no framing newline", a + "bb", a + "... (65538 bytes in all)"},
        {"a character across the cut", a.substr(2) + check + "\n", a.substr(2) + "... (65537 bytes in all)"},
        {"a character ending at the cut", a.substr(3) + check + "b\n",
         a.substr(3) + check + "... (65537 bytes in all)"},
        {"control bytes escaped", "\x1b" + a + "\n", "\\u001b" + a.substr(1) + "... (65537 bytes in all)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, c.message.size() + 1}) {
            SCOPED_TRACE(piece);
            WatchMessage message;
            for (std::size_t at = 0; at < c.message.size(); at += piece) {
                message.add(std::string_view(c.message).substr(at, piece));
            }
            const std::string line = message.line("12:00");
            EXPECT_EQ(line.size(), 7 + c.shown.size());
            EXPECT_TRUE(line == "12:00 " + c.shown + "\n") << line.substr(line.size() - std::min<std::size_t>(line.size(), 40));
        }
    }
}

TEST(WatchLine, TimeStampIsLocalTimeToTheMillisecond) {
    const char* saved = std::getenv("TZ");
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(watch_time_stamp(timespec{0, 5'999'999}), "1970-01-01 00:00:00.005");
    ::setenv("TZ", "XST-2", 1);  // two hours east of UTC
    ::tzset();
    EXPECT_EQ(watch_time_stamp(timespec{1797368587, 412'000'000}), "2026-12-15 23:03:07.412");
    if (saved != nullptr) {
        ::setenv("TZ", previous.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
