/*
 * Finds the application's executable and starts it with the path, provider and model as
 * command-line arguments. launch_app drives the sequence: it builds the arguments, searches the
 * candidate places, reports the ones passed over, then hands the program found to start_detached.
 * Progress and failures go to standard error, and the returned number is meant as the launcher's
 * exit status.
 */
#include "app_launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/env.hpp"
#include "common/io.hpp"
#include "common/path.hpp"
#include "common/real_uid.hpp"
#include "common/shown_text.hpp"
#include "common/spawn.hpp"
#include "common/utf8.hpp"

namespace vantu::cli {
namespace {

// The result is dropped on purpose: a failed write to standard error has nowhere else to be
// reported and must not change the exit status.
void print_error(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

}  // namespace

std::vector<std::string> app_arguments(std::string_view path_text, const std::optional<std::string>& provider,
                                       const std::optional<std::string>& model) {
    // The path is copied as it stands, unlike the two values below, so the caller passes text
    // already converted. Path "/tmp/a" with provider "codex" and no model gives "--cli-path",
    // "/tmp/a", "--cli-provider", "codex".
    std::vector<std::string> arguments{"--cli-path", std::string(path_text)};
    // The same text as the request carries, so both roads agree.
    if (provider) {
        arguments.emplace_back("--cli-provider");
        arguments.push_back(to_utf8_lossy(*provider));
    }
    if (model) {
        arguments.emplace_back("--cli-model");
        arguments.push_back(to_utf8_lossy(*model));
    }
    return arguments;
}

bool start_detached(const std::string& program, std::span<const std::string> arguments, Failure* why) {
    // By convention the first argument is the program's own name, so the real arguments start at
    // index 1.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t child = 0;
    // The child's id stays in this function, so no caller can wait for the child.
    return spawn_program(program, argv, ProgramLookup::exact_path, -1, &child, why);
}

int launch_app(std::string_view path_text, const std::optional<std::string>& provider,
               const std::optional<std::string>& model) {
    print_error("Vantu is not running. Launching...\n");
    const std::vector<std::string> arguments = app_arguments(path_text, provider, model);
    const std::optional<std::string_view> home = env_value("HOME");
    const std::vector<std::string> candidates = executable_candidates(home);
    std::vector<SkippedCandidate> skipped;
    const std::optional<std::string> program = find_executable(candidates, home, real_uid(), &skipped);
    // The first fault of each is enough to see why it was not started;
    // doctor names them all.
    for (const SkippedCandidate& candidate : skipped) {
        // Printed even when a later search step found a program. front() needs every skipped
        // candidate to carry at least one fault.
        const ShownValue name(candidate.candidate);
        const std::string why = untrusted_path_text(candidate.faults.front());
        const ShownValue reason(why);
        print_error("Skipping " + std::string(name.text()) + ": " + std::string(reason.text()) + "\n");
    }
    if (!program) {
        print_error("Could not find Vantu. Is it installed?\n");
        return 1;
    }
    Failure why;
    if (!start_detached(*program, arguments, &why)) {
        print_error("Failed to launch Vantu: " + why.text() + "\n");
        return 1;
    }
    // Zero means the program was started, not that it has opened the session.
    return 0;
}

}  // namespace vantu::cli
