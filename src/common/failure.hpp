#pragma once

#include <cerrno>
#include <string>

namespace vantu {

// "No such file or directory (os error 2)": the system's description of an
// error number followed by the number.
std::string system_error_text(int error_number);

// Why an operation failed: an operating-system error number, or, when that is
// 0, a message of the program's own. Operations that can fail return true on
// success and fill a `Failure* why` otherwise.
struct Failure {
    int os_error = 0;
    std::string message;

    static Failure os(int error_number) { return Failure{error_number, {}}; }
    static Failure with_message(std::string text) { return Failure{0, std::move(text)}; }
    std::string text() const { return os_error != 0 ? system_error_text(os_error) : message; }
    // Whether a bounded wait ran out: the peer is there but made no room in
    // time, which the waits report as EAGAIN.
    bool wait_ran_out() const { return os_error == EAGAIN; }
};

}  // namespace vantu
