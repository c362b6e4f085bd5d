#include <unistd.h>

#include <csignal>
#include <new>
#include <optional>
#include <string_view>

#include "common/env.hpp"
#include "common/io.hpp"
#include "common/standard_streams.hpp"
#include "common/version.hpp"
#include "doctor.hpp"
#include "hook_mode.hpp"
#include "status_line_mode.hpp"

namespace {

constexpr std::string_view usage_text =
    "Usage: vantu-hook-handler [statusline | doctor]\n"
    "\n"
    "Forwards the agent CLI's hook events and status line to the Vantu desktop application.\n"
    "\n"
    "Modes:\n"
    "  (no argument)   Hook mode: read one hook event on standard input and deliver it\n"
    "  statusline      Status-line mode: report the status and run the user's status-line command\n"
    "  doctor          Check this user's set-up, change nothing, and report what stops events\n"
    "\n"
    "Options:\n"
    "  -h, --help      Show this help message\n"
    "  --version       Show the version\n";

// The words a person types; they never come from the agent CLI, which runs
// no argument or "statusline". Nothing is read from standard input.
std::optional<int> run_person_word(std::string_view word) {
    if (word == "doctor") {
        return vantu::hook::run_doctor();
    }
    if (word == "--help" || word == "-h") {
        (void)vantu::write_all(STDOUT_FILENO, usage_text);
        return 0;
    }
    if (word == "--version") {
        const std::string_view line[] = {"vantu-hook-handler ", vantu::project_version, "\n"};
        (void)vantu::write_pieces(STDOUT_FILENO, line, vantu::gather_write_file, 0, nullptr, nullptr);
        return 0;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // Diagnostics go to descriptor 2 while a hook socket is open; it must
    // not be the socket.
    vantu::ensure_standard_streams_open();
    // A closed reader must show up as a write error, never end the run; so
    // must a debug log that reaches the file-size limit.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        // Before the guard: doctor reports VANTU_INTERNAL rather than obey it.
        if (argc >= 2) {
            if (const std::optional<int> status = run_person_word(argv[1])) {
                return *status;
            }
        }
        // Runs started by the desktop application's own tooling are not events.
        if (vantu::env_value("VANTU_INTERNAL") == "1") {
            return 0;
        }
        if (argc >= 2 && std::string_view(argv[1]) == "statusline") {
            vantu::hook::run_status_line_mode();
        } else {
            vantu::hook::run_hook_mode();
        }
    } catch (const std::bad_alloc&) {
        // Out of memory: what could not be done is skipped, and the agent
        // sees an ordinary end, never a crash.
        return argc >= 2 && std::string_view(argv[1]) == "doctor" ? 1 : 0;
    }
    return 0;
}
