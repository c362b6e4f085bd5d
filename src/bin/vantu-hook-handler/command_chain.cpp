#include "command_chain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/failure.hpp"
#include "common/io.hpp"
#include "common/path.hpp"
#include "common/spawn.hpp"
#include "common/unique_fd.hpp"
#include "diagnostics.hpp"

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
bool open_input_pipe(InputPipe* pipe, Failure* why) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    pipe->read_end.reset(ends[0]);
    pipe->write_end.reset(ends[1]);
    // Duplicating a descriptor onto itself would keep its close-on-exec flag,
    // so a read end that landed on a closed standard input is moved away.
    if (pipe->read_end.get() == STDIN_FILENO) {
        UniqueFd moved(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
        if (!moved) {
            *why = Failure::os(errno);
            return false;
        }
        pipe->read_end = std::move(moved);
    }
    return true;
}

void wait_for_child(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void report_start_failure(std::string_view command, const Failure& failure) {
    print_diagnostic("failed to chain to ", command, ": ", failure.text());
}

}  // namespace

void chain_to_command(std::string_view command, std::string_view input) {
    if (command.find('\0') != std::string_view::npos) {
        report_start_failure(command, Failure::with_message(nul_in_command_text));
        return;
    }
    InputPipe pipe;
    Failure why;
    if (!open_input_pipe(&pipe, &why)) {
        report_start_failure(command, why);
        return;
    }
    pid_t child = -1;
    const std::string argv[] = {"sh", "-c", std::string(command)};
    const bool started = spawn_program("sh", argv, ProgramLookup::search_path, pipe.read_end.get(), &child, &why);
    // With a read end still open here, writing to a full pipe would wait for
    // ever once the command has gone instead of failing.
    pipe.read_end.reset();
    if (!started) {
        report_start_failure(command, why);
        return;
    }
    // A command that exits without reading all of its input breaks the pipe;
    // that is its own business and goes unreported.
    (void)write_all(pipe.write_end.get(), input);
    pipe.write_end.reset();
    wait_for_child(child);
}

}  // namespace vantu::hook
