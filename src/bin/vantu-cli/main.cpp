#include <unistd.h>

#include <csignal>
#include <string_view>
#include <vector>

#include "app_launch.hpp"
#include "command_line.hpp"
#include "common/env.hpp"
#include "common/io.hpp"
#include "new_session_request.hpp"
#include "target_directory.hpp"

int main(int argc, char** argv) {
    using namespace vantu::cli;
    // A closed reader must show up as a write error, never end the run.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedCommandLine parsed = parse_command_line(words);
    if (parsed.stop == ParseStop::usage) {
        (void)vantu::write_all(STDOUT_FILENO, usage_text());
        return 0;
    }
    if (parsed.stop == ParseStop::bad_word) {
        (void)vantu::write_all(STDERR_FILENO, bad_word_text(parsed.bad_word));
        return 1;
    }
    const LauncherOptions& options = parsed.options;

    const TargetOutcome target = resolve_target_directory(options.path);
    if (!target.directory) {
        (void)vantu::write_all(STDERR_FILENO, target.error_line);
        return 1;
    }
    const std::string& path_text = target.directory->text;

    const std::string request = build_request(path_text, options.provider, options.model);
    const std::string socket_path =
        command_socket_path(vantu::env_value("VANTU_DEV_PORT"), vantu::env_value("TMPDIR"), ::getuid());
    if (deliver_request(socket_path, request)) {
        return 0;
    }
    return launch_app(path_text, options.provider, options.model);
}
