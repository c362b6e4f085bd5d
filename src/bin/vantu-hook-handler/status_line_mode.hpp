#pragma once

namespace vantu::hook {

// Reports session, model and context window size from the status-line input
// and runs the user's own status-line command with that input.
void run_status_line_mode();

}  // namespace vantu::hook
