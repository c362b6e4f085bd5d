#pragma once

namespace vantu::hook {

// `vantu-hook-handler doctor`: checks, without changing or sending anything,
// what hook runs and status-line runs of this user in this environment
// depend on, and prints one finding per line on standard output. The exit
// status: 0 when nothing stops events or the status line, 1 otherwise.
int run_doctor();

}  // namespace vantu::hook
