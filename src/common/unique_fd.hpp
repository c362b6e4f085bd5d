#pragma once

#include <unistd.h>

#include <cerrno>

#include <utility>

#include "common/failure.hpp"

namespace vantu {

// Sole owner of one file descriptor; closes it when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Closes the descriptor now, so that a failed close (a write the file
    // system could not finish) can be told.
    bool close_now(Failure* why) {
        if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) {
            *why = Failure::os(errno);
            return false;
        }
        return true;
    }

    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

}  // namespace vantu
