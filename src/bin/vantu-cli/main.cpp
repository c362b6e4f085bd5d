/*
 * Runs the command from its words to an exit status. Help, version and bad words end it early;
 * otherwise the target directory is resolved and a request is offered to a running application.
 * Only when that request is not taken is the application launched, with the same path, provider
 * and model.
 */
#include <unistd.h>

#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "app_launch.hpp"
#include "command_line.hpp"
#include "common/env.hpp"
#include "common/io.hpp"
#include "common/program_start.hpp"
#include "common/version.hpp"
#include "new_session_request.hpp"
#include "target_directory.hpp"

namespace {

int run_launcher(int argc, char** argv) {
    using namespace vantu::cli;
    // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start
    // of the range behind its end.
    const std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedCommandLine parsed = parse_command_line(words);
    if (parsed.stop == ParseStop::usage) {
        (void)vantu::write_all(STDOUT_FILENO, usage_text());
        return 0;
    }
    if (parsed.stop == ParseStop::version) {
        const std::string_view line[] = {"vantu-cli ", vantu::project_version, "\n"};
        (void)vantu::write_pieces(STDOUT_FILENO, line, vantu::gather_write_file, vantu::no_wait, nullptr, nullptr);
        return 0;
    }
    if (parsed.stop == ParseStop::bad_word) {
        (void)vantu::write_all(STDERR_FILENO, bad_word_text(parsed.bad_word));
        return 1;
    }
    const LauncherOptions& options = parsed.options;

    TargetDirectory target;
    vantu::Failure why;
    // Resolved before any contact with the application, so a directory that fails here causes
    // neither a request nor a launch.
    if (!resolve_target_directory(options.path, &target, &why)) {
        (void)vantu::write_all(STDERR_FILENO, why.text() + "\n");
        return 1;
    }
    const std::string& path_text = target.text;

    const std::string request = build_request(path_text, options.provider, options.model);
    const std::optional<std::string_view> tmpdir = vantu::env_value("TMPDIR");
    const std::string socket_name = command_socket_name(vantu::env_value("VANTU_DEV_PORT"));
    // True ends the run here, as launching too would ask for the same session twice.
    if (deliver_request(cli_runtime_dir(tmpdir, ::getuid()), socket_name, request)) {
        return 0;
    }
    return launch_app(path_text, options.provider, options.model);
}

}  // namespace

int main(int argc, char** argv) {
    (void)vantu::start_program();
    // Strings and vectors are built throughout the run, so memory can run out at many points; this
    // one handler turns that into a message and status 1.
    try {
        return run_launcher(argc, argv);
    } catch (const std::bad_alloc&) {
        (void)vantu::write_all(STDERR_FILENO, "Error: out of memory\n");
        return 1;
    }
}
