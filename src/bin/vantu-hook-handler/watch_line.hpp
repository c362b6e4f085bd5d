#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace vantu::hook {

// "2026-12-15 21:03:07.412": the local time of `when`, to the millisecond.
std::string watch_time_stamp(const timespec& when);

// One message as `watch` shows it: the time stamp, a space, the message
// without its framing newline, and a newline. The line is always valid
// UTF-8 and one line on a terminal: invalid bytes become U+FFFD, and
// newlines, other control characters (C0, DEL and C1) are written as JSON
// escapes (\n, \r, \t, \u001b, ...), so a JSON event reads as JSON.
std::string watch_line(std::string_view time_stamp, std::string_view message);

// How much of a message its line shows; the rest is only counted.
inline constexpr std::size_t watch_shown_bytes = 65536;

// One message as it arrives, held in a bounded amount of memory whatever
// its size: its first bytes and a count.
class WatchMessage {
public:
    void add(std::string_view bytes);
    // Its line, as watch_line shows the message; one that is longer than
    // watch_shown_bytes without its framing newline shows that much of it,
    // cut back to a whole character, then "... (N bytes in all)", N being
    // its size without the framing newline.
    std::string line(std::string_view time_stamp) const;

private:
    std::string start_;  // the first watch_shown_bytes + 1: room for the framing newline
    unsigned long long size_ = 0;
    char last_ = '\0';
};

}  // namespace vantu::hook
