#include <csignal>
#include <new>
#include <optional>
#include <string_view>

#include "common/env.hpp"
#include "common/standard_streams.hpp"
#include "hook_mode.hpp"
#include "status_line_mode.hpp"

int main(int argc, char** argv) {
    // Diagnostics go to descriptor 2 while a hook socket is open; it must
    // not be the socket.
    vantu::ensure_standard_streams_open();
    // A closed reader must show up as a write error, never end the run; so
    // must a debug log that reaches the file-size limit.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Runs started by the desktop application's own tooling are not events.
    if (vantu::env_value("VANTU_INTERNAL") == "1") {
        return 0;
    }
    try {
        if (argc >= 2 && std::string_view(argv[1]) == "statusline") {
            vantu::hook::run_status_line_mode();
        } else {
            vantu::hook::run_hook_mode();
        }
    } catch (const std::bad_alloc&) {
        // Out of memory: what could not be done is skipped, and the agent
        // sees an ordinary end, never a crash.
    }
    return 0;
}
