#pragma once

#include <optional>
#include <string_view>

namespace vantu::hook {

// Whether VANTU_IGNORE's value asks for the ignore marker: exactly "true" or
// "1".
bool ignore_marker_requested(std::optional<std::string_view> vantu_ignore);

// Reads one hook event from standard input, logs it, adds claude_pid (and
// the ignore marker when VANTU_IGNORE asks for it) and delivers it.
void run_hook_mode();

}  // namespace vantu::hook
