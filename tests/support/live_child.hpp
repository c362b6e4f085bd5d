#pragma once

// A program under test that runs beside the test: its output is read as it
// comes, and it is stopped by a signal, as a person at a terminal would.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vantu::test {

class LiveChild {
public:
    // Starts `program` with `args` (after its name) and exactly `env`; its
    // standard input is `stdin_fd` (/dev/null when -1), its standard output
    // and error are pipes read by wait_for. It gets no private /tmp: only
    // runs that reach no fixed path outside the test's directories fit.
    LiveChild(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
              int stdin_fd = -1);
    // Kills and reaps a child still running.
    ~LiveChild();
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Reads output until `condition()` holds (true) or `limit` passes, or
    // both streams end without it (false).
    bool wait_for(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Reads output to its end and reaps the child: its exit status, or -1
    // when a signal ended it or it was still running after `limit` (it is
    // then killed).
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    // Reads what is there, waiting up to `wait_ms`; false once both ended.
    bool read_some(int wait_ms);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

}  // namespace vantu::test
