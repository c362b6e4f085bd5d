#pragma once

namespace vantu::hook {

// Reads one hook event from standard input, logs it, adds claude_pid (and
// the ignore marker when VANTU_IGNORE asks for it) and delivers it.
void run_hook_mode();

}  // namespace vantu::hook
