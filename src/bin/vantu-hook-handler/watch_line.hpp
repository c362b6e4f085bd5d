#pragma once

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

}  // namespace vantu::hook
