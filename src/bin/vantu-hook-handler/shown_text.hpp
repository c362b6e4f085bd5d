#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantu::hook {

// The most of one value (a path, a registry entry, a command) a report
// line shows.
inline constexpr std::size_t shown_value_bytes = 256;

// `value` as a report shows it: whole when it has at most `limit` bytes,
// otherwise its start up to `limit` bytes, cut where a character begins,
// and "...".
std::string shown(std::string_view value, std::size_t limit = shown_value_bytes);

// `text` as a terminal shows it: line breaks written as \n and \r, every
// other control byte (C0 and DEL) as \xNN, so that a line stays one line
// and nothing in it can drive the terminal.
std::string printable(std::string_view text);

}  // namespace vantu::hook
