#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantu::test {

// A listener whose queue is full, so a connect to it waits, until the test
// lets the run in (the run's connect then succeeds) or closes it (the run's
// connect is then refused).
class HeldListener {
public:
    explicit HeldListener(std::string path) : path_(std::move(path)) {
        address_.sun_family = AF_UNIX;
        std::snprintf(address_.sun_path, sizeof address_.sun_path, "%s", path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0 || ::bind(fd_, address(), sizeof address_) != 0 || ::listen(fd_, 0) != 0) {
            throw std::runtime_error("cannot listen at " + path_);
        }
        for (;;) {
            const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(filler, address(), sizeof address_) != 0) {
                ::close(filler);
                break;
            }
            fillers_.push_back(filler);
        }
        if (fillers_.empty()) {
            throw std::runtime_error("cannot fill the queue at " + path_);
        }
    }
    ~HeldListener() {
        close_fillers();
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::unlink(path_.c_str());
    }
    HeldListener(const HeldListener&) = delete;
    HeldListener& operator=(const HeldListener&) = delete;

    const std::string& path() const { return path_; }

    // Takes the connections that fill the queue: the run's next connect gets in.
    void let_in() {
        for (std::size_t i = 0; i < fillers_.size(); ++i) {
            const int taken = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (taken >= 0) {
                ::close(taken);
            }
        }
        close_fillers();
    }

    // Stops listening, the socket file left in place: the run's next connect
    // is refused.
    void close_listener() {
        ::close(fd_);
        fd_ = -1;
        close_fillers();
    }

    // The next connection, once one waits within `limit`, for the caller to
    // read and close; -1 when none came.
    int accept_next(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        pollfd pending{fd_, POLLIN, 0};
        if (::poll(&pending, 1, static_cast<int>(limit.count())) != 1) {
            return -1;
        }
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // The whole message of the next connection, once it has ended.
    std::optional<std::string> next_message(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const int connection = accept_next(limit);
        if (connection < 0) {
            return std::nullopt;
        }
        pollfd readable{connection, POLLIN, 0};
        std::string message;
        char buffer[4096];
        ssize_t got = 0;
        while (::poll(&readable, 1, static_cast<int>(limit.count())) == 1 &&
               (got = ::read(connection, buffer, sizeof buffer)) > 0) {
            message.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(connection);
        return got == 0 ? std::optional<std::string>(message) : std::nullopt;
    }

private:
    sockaddr* address() { return reinterpret_cast<sockaddr*>(&address_); }
    void close_fillers() {
        for (const int filler : fillers_) {
            ::close(filler);
        }
        fillers_.clear();
    }

    std::string path_;
    sockaddr_un address_{};
    int fd_ = -1;
    std::vector<int> fillers_;
};

}  // namespace vantu::test
