// How watch shows a message: its line, and the time stamp in front.

#include "watch_line.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using vantu::hook::watch_line;
using vantu::hook::watch_time_stamp;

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
        {"non-ASCII text kept", "caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0", "caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0"},
        {"JSON escapes kept as they are", R"({"p":"a\nb\\"})", R"({"p":"a\nb\\"})"},
        {"invalid bytes become U+FFFD", "a\xff\xc3(b", "a\xef\xbf\xbd\xef\xbf\xbd(b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(watch_line("12:00", c.message), "12:00 " + c.shown + "\n");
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
