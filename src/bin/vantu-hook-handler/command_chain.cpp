#include "command_chain.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/failure.hpp"
#include "common/io.hpp"
#include "common/unique_fd.hpp"
#include "diagnostics.hpp"

extern char** environ;

namespace vantu::hook {
namespace {

// Text for a command that cannot be handed to exec: argument strings end at
// their first NUL byte.
constexpr const char* nul_in_command_text = "nul byte found in provided data";

struct InputPipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// A pipe whose ends are both closed on exec; the child gets the read end only
// through an explicit dup onto its standard input.
std::optional<Failure> open_input_pipe(InputPipe& pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return Failure::os(errno);
    }
    pipe.read_end.reset(ends[0]);
    pipe.write_end.reset(ends[1]);
    // Duplicating a descriptor onto itself would keep its close-on-exec flag,
    // so a read end that landed on a closed standard input is moved away.
    if (pipe.read_end.get() == STDIN_FILENO) {
        UniqueFd moved(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
        if (!moved) {
            return Failure::os(errno);
        }
        pipe.read_end = std::move(moved);
    }
    return std::nullopt;
}

// Starts `sh -c COMMAND` reading from `stdin_fd`, with SIGPIPE back at its
// default: this process ignores it, and an ignored signal stays ignored
// across exec, which would break pipelines inside the command.
std::optional<Failure> spawn_shell(const std::string& command, int stdin_fd, pid_t& child) {
    posix_spawn_file_actions_t actions;
    if (const int error = ::posix_spawn_file_actions_init(&actions); error != 0) {
        return Failure::os(error);
    }
    posix_spawnattr_t attributes;
    if (const int error = ::posix_spawnattr_init(&attributes); error != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return Failure::os(error);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    int error = ::posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    if (error == 0) {
        error = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    }
    if (error == 0) {
        error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    }
    if (error == 0) {
        char sh[] = "sh";
        char dash_c[] = "-c";
        char* argv[] = {sh, dash_c, const_cast<char*>(command.c_str()), nullptr};
        error = ::posix_spawnp(&child, "sh", &actions, &attributes, argv, environ);
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return Failure::os(error);
    }
    return std::nullopt;
}

void wait_for_child(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void report_start_failure(std::string_view command, const Failure& failure) {
    print_diagnostic({"failed to chain to ", command, ": ", failure.text()});
}

}  // namespace

void chain_to_command(std::string_view command, std::string_view input) {
    if (command.find('\0') != std::string_view::npos) {
        report_start_failure(command, Failure::own(nul_in_command_text));
        return;
    }
    InputPipe pipe;
    if (const std::optional<Failure> failure = open_input_pipe(pipe)) {
        report_start_failure(command, *failure);
        return;
    }
    pid_t child = -1;
    const std::optional<Failure> failure = spawn_shell(std::string(command), pipe.read_end.get(), child);
    // With a read end still open here, writing to a full pipe would wait for
    // ever once the command has gone instead of failing.
    pipe.read_end.reset();
    if (failure) {
        report_start_failure(command, *failure);
        return;
    }
    // A command that exits without reading all of its input breaks the pipe;
    // that is its own business and goes unreported.
    (void)write_all(pipe.write_end.get(), input);
    pipe.write_end.reset();
    wait_for_child(child);
}

}  // namespace vantu::hook
