#pragma once

#include <optional>
#include <string_view>

namespace vantu::hook {

// Whether VANTU_IGNORE's value asks for the ignore marker: exactly "true" or
// "1".
bool ignore_marker_requested(std::optional<std::string_view> vantu_ignore);

// What a person who started hook mode in a terminal is told before it reads.
inline constexpr std::string_view terminal_hint_text =
    "reading a hook event from standard input, end it with Ctrl-D; "
    "this is the agent CLI's hook command (see --help)";

// Reads one hook event from standard input, logs it, adds claude_pid (and
// the ignore marker when VANTU_IGNORE asks for it) and delivers it. Unless
// `input_ready` (input was waiting at the start), a terminal on standard
// input first gets a line on standard error saying what is read.
void run_hook_mode(bool input_ready);

}  // namespace vantu::hook
