#include <unistd.h>

#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "common/io.hpp"
#include "common/program_start.hpp"
#include "common/version.hpp"
#include "doctor.hpp"
#include "hook_mode.hpp"
#include "status_line_mode.hpp"
#include "watch_mode.hpp"

namespace {

constexpr std::string_view usage_text =
    "Usage: vantu-hook-handler [statusline | doctor | watch [--raw]]\n"
    "\n"
    "Forwards the agent CLI's hook events and status line to the Vantu desktop application.\n"
    "The application sets the agent CLI up to run it; a person runs doctor or watch.\n"
    "\n"
    "Modes:\n"
    "  (no argument)   Hook mode: read one hook event on standard input and deliver it\n"
    "  statusline      Status-line mode: report the status and run the user's status-line command\n"
    "  doctor          Check this user's set-up, change nothing, and report what stops events\n"
    "  watch           Show every hook event the application receives, as it arrives, until Ctrl-C\n"
    "                  (--raw: the bytes as received)\n"
    "\n"
    "Options:\n"
    "  -h, --help      Show this help message\n"
    "  --version       Show the version\n";

// The words a person types; they never come from the agent CLI, which runs
// no argument or "statusline". Nothing is read from standard input.
std::optional<int> run_person_word(int argc, char** argv) {
    const std::string_view word = argv[1];
    if (word == "doctor") {
        return vantu::hook::run_doctor();
    }
    if (word == "watch") {
        const std::vector<std::string_view> options(argv + 2, argv + argc);
        return vantu::hook::run_watch_mode(options);
    }
    if (word == "--help" || word == "-h") {
        (void)vantu::write_all(STDOUT_FILENO, usage_text);
        return 0;
    }
    if (word == "--version") {
        const std::string_view line[] = {"vantu-hook-handler ", vantu::project_version, "\n"};
        (void)vantu::write_pieces(STDOUT_FILENO, line, vantu::gather_write_file, vantu::no_wait, nullptr, nullptr);
        return 0;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const vantu::ProgramStart start = vantu::start_program();
    try {
        // Before the guard: doctor reports VANTU_INTERNAL rather than obey it,
        // and watch is no run of the agent CLI's.
        if (argc >= 2) {
            if (const std::optional<int> status = run_person_word(argc, argv)) {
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
            vantu::hook::run_hook_mode(start.input_ready);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory: what could not be done is skipped, and the agent
        // sees an ordinary end, never a crash.
        const std::string_view word = argc >= 2 ? argv[1] : "";
        return word == "doctor" || word == "watch" ? 1 : 0;
    }
    return 0;
}
