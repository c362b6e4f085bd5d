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

// The line of a message fed to WatchMessage in pieces of 1 byte, 4 KiB and
// all at once: what is carried over from one piece to the next must not
// change it.
void expect_line_in_any_pieces(const std::string& message, const std::string& shown) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, message.size() + 1}) {
        SCOPED_TRACE(piece);
        WatchMessage fed;
        for (std::size_t at = 0; at < message.size(); at += piece) {
            fed.add(std::string_view(message).substr(at, piece));
        }
        const std::string line = fed.line("12:00");
        EXPECT_EQ(line.size(), 7 + shown.size());
        EXPECT_TRUE(line == "12:00 " + shown + "\n") << line.substr(line.size() - std::min<std::size_t>(line.size(), 60));
    }
}

// A JSON string of `size` bytes, quotes included.
std::string json_string(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

// However it arrives, a whole message's line shows at most its first
// watch_shown_bytes, cut on a character, and then its size without the
// framing newline.
TEST(WatchLine, ALongMessageShowsItsStartAndItsSize) {
    const std::string a = json_string(watch_shown_bytes);
    const std::string check = "\xe2\x9c\x93";  // three bytes
    struct Case {
        const char* name;
        std::string message;
        std::string shown;
    };
    const Case cases[] = {
        {"short", "{\"a\":1}\n", "{\"a\":1}"},
        {"as long as shown, framing newline apart", a + "\n", a},
        {"as long as shown, its own newline last", json_string(watch_shown_bytes - 1) + "\n\n",
         json_string(watch_shown_bytes - 1) + "\\n"},
        {"a byte more", json_string(watch_shown_bytes + 1) + "\n", json_string(watch_shown_bytes + 1).substr(0, watch_shown_bytes) + "... (65537 bytes in all)"},
        {"a character across the cut", "\"" + std::string(watch_shown_bytes - 3, 'a') + check + "\"\n",
         "\"" + std::string(watch_shown_bytes - 3, 'a') + "... (65538 bytes in all)"},
        {"a character ending at the cut", "\"" + std::string(watch_shown_bytes - 4, 'a') + check + "b\"\n",
         "\"" + std::string(watch_shown_bytes - 4, 'a') + check + "... (65538 bytes in all)"},
        {"control bytes escaped", "\t" + a + "\n", "\\t" + a.substr(0, watch_shown_bytes - 1) + "... (65537 bytes in all)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_line_in_any_pieces(c.message, c.shown);
    }
}

// A message is whole only when its stream ended right after the framing
// newline and the text before it is whole JSON; any other is what a run
// that gave up left, and is shown with every byte that came and marked. A
// message too long to hold is judged by its brackets and strings, which a
// cut through a JSON text never leaves closed.
TEST(WatchLine, AMessageCutOffIsMarkedWithTheBytesThatCame) {
    const std::string a(watch_shown_bytes, 'a');
    const std::string long_value = "{\"a\":\"" + a + "\"";  // an object, open
    const std::string long_shown = "{\"a\":\"" + a.substr(6) + "...";
    struct Case {
        const char* name;
        std::string message;
        std::string shown;  // before the mark
        bool cut_off;
    };
    const Case cases[] = {
        {"nothing came", "", "", true},
        {"no framing newline", "{\"a\":1}", "{\"a\":1}", true},
        {"cut after a newline inside", "{\n\"a\":1,\n", "{\\n\"a\":1,\\n", true},
        {"not JSON before the newline", "genuine\n", "genuine\\n", true},
        {"whole JSON then more", "{}{}\n", "{}{}\\n", true},
        {"long, no framing newline", long_value + "}", long_shown, true},
        {"long, cut after a newline inside an object", long_value + ",\n", long_shown, true},
        {"long, cut after a newline inside an array", "[\"" + a + "\",\n", "[\"" + a.substr(2) + "...", true},
        {"long, ends inside a string", "\"" + a + " \n", "\"" + a.substr(1) + "...", true},
        {"long, its closer escaped in a string", long_value + ",\"b\":\"\\\"}\n", long_shown, true},
        {"long, closed too often", long_value + "}}\n", long_shown, true},
        // Whole beside them: brackets and escaped quotes in strings do not count.
        {"long, whole", long_value + ",\"b\":\"]}\\\"[{\"}\n", long_shown, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mark = c.cut_off ? " (cut off after " + std::to_string(c.message.size()) + " bytes)"
                                           : " (" + std::to_string(c.message.size() - 1) + " bytes in all)";
        expect_line_in_any_pieces(c.message, c.shown + mark);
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
