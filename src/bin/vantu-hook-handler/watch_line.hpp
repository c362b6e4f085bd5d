#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "json_scan.hpp"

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
// its size: its first bytes, a count, and how far its JSON is closed.
class WatchMessage {
public:
    void add(std::string_view bytes);
    // Whether the message is whole: it ended with the framing newline, and
    // the text before it is whole JSON. A run that gives up ends the stream
    // early, so anything else was cut off, and the application drops it. A
    // message longer than watch_shown_bytes is judged as far as JsonNesting
    // follows it, which tells every cut through a JSON text.
    bool whole() const;
    // Its line, as watch_line shows the message; one that is longer than
    // watch_shown_bytes without its framing newline shows that much of it,
    // cut back to a whole character, then "... (N bytes in all)", N being
    // its size without the framing newline. One that is not whole shows
    // every byte that came, up to watch_shown_bytes, and then
    // "(cut off after N bytes)", N being all the bytes that came.
    std::string line(std::string_view time_stamp) const;
    // Every byte that came, its framing newline included.
    unsigned long long size() const { return size_; }
    // The first bytes that came, up to watch_shown_bytes + 1.
    std::string_view start() const { return start_; }

private:
    std::string start_;  // the first watch_shown_bytes + 1: room for the framing newline
    unsigned long long size_ = 0;
    char last_ = '\0';
    JsonNesting nesting_;
};

}  // namespace vantu::hook
