/*
 * Runs a program as a child process and collects its standard output and error through two pipes.
 * The constructor forks and execs, and read_some is the one place that drains the pipes into out_
 * and err_, setting a descriptor to -1 when its stream ends. wait_for repeats read_some until a
 * condition holds, and wait_exit uses wait_for to reach the end of both streams before it reaps
 * the child.
 */
#include "live_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vantu::test {

LiveChild::LiveChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, int stdin_fd) {
    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_storage, which must not change from here to execve. Building
    // both arrays before the fork leaves the child with only system calls to make.
    for (std::string& arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_storage = env;
    std::vector<char*> envp;
    for (std::string& entry : env_storage) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        // dup2 clears close-on-exec on 0, 1 and 2, so the program keeps these three while the
        // pipes' original descriptors close at exec.
        const int input = stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) {
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (pid_ < 0) {
        ::close(out_fd_);
        ::close(err_fd_);
        throw std::runtime_error("fork failed");
    }
}

LiveChild::~LiveChild() {
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
    if (err_fd_ >= 0) {
        ::close(err_fd_);
    }
}

bool LiveChild::read_some(int wait_ms) {
    // poll skips a negative descriptor and leaves its revents at 0, so a stream that has ended is
    // passed over below.
    pollfd streams[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) {
        return false;
    }
    if (::poll(streams, 2, wait_ms) < 0 && errno != EINTR) {
        throw std::runtime_error("poll failed");
    }
    int* fds[2] = {&out_fd_, &err_fd_};
    std::string* texts[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // Any event leads to a read, POLLHUP without POLLIN included, since only a read returning
        // 0 shows the end.
        if (streams[i].revents == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(*fds[i], buffer, sizeof buffer);
        if (got > 0) {
            texts[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return true;
}

bool LiveChild::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Slices of at most 100 ms let a condition that does not depend on output be checked
        // again: 250 ms left on a silent child gives waits of about 100, 100 and 50.
        if (left.count() <= 0 || !read_some(static_cast<int>(std::min<long long>(left.count(), 100)))) {
            return condition();
        }
    }
    return true;
}

int LiveChild::wait_exit(std::chrono::milliseconds limit) {
    const bool ended = wait_for([this] { return out_fd_ < 0 && err_fd_ < 0; }, limit);
    if (!ended) {
        ::kill(pid_, SIGKILL);
    }
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // A failed exec shows up as exit status 127, not as -1.
    if (!ended || reaped < 0 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace vantu::test
