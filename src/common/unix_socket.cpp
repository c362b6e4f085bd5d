#include "common/unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/decimal.hpp"
#include "common/real_uid.hpp"
#include "common/trust.hpp"

namespace vantu {
namespace {

using Clock = std::chrono::steady_clock;

// A blocking connect under a send timeout: the kernel applies the timeout to
// the wait for room in the listener's queue. A signal ends the wait early
// (EINTR); the connect is then made again with the time that is left, since
// the socket stays unconnected until a connect succeeds. Running out of time
// fails with EAGAIN.
bool connect_within(int fd, const sockaddr* target, socklen_t length, Clock::time_point deadline, Failure* why) {
    if (::fcntl(fd, F_SETFL, 0) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            *why = Failure::os(EAGAIN);
            return false;
        }
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(left / 1000000);
        limit.tv_usec = static_cast<suseconds_t>(left % 1000000);
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
            *why = Failure::os(errno);
            return false;
        }
        if (::connect(fd, target, length) == 0) {
            if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
                *why = Failure::os(errno);
                return false;
            }
            return true;
        }
        if (errno != EINTR) {
            *why = Failure::os(errno);
            return false;
        }
    }
}

}  // namespace

static_assert(sizeof(sockaddr_un::sun_path) == max_socket_path_length);

bool socket_path_fits(std::string_view path, Failure* why) {
    if (path.size() > max_socket_path_length) {
        *why = Failure::with_message("local socket name length exceeds capacity of sun_path of sockaddr_un");
        return false;
    }
    return true;
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

bool unix_address(std::string_view path, UnixAddress* address, Failure* why) {
    if (!socket_path_fits(path, why)) {
        return false;
    }
    *address = UnixAddress{};
    address->address.sun_family = AF_UNIX;
    std::memcpy(address->address.sun_path, path.data(), path.size());
    // The length counts the family and the path bytes, not a terminating NUL,
    // so a path that fills sun_path entirely is still addressable.
    address->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return true;
}

bool unix_address_in_dir(std::string_view shown_path, std::string_view name, UnixAddress* address, Failure* why) {
    return socket_path_fits(shown_path, why) && unix_address(name, address, why);
}

bool open_working_dir(UniqueFd* dir, Failure* why) {
    dir->reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*dir) {
        *why = Failure::os(errno);
        return false;
    }
    return true;
}

bool change_working_dir(int dir_fd, Failure* why) {
    if (::fchdir(dir_fd) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    return true;
}

bool open_unix_socket(UniqueFd* socket, Failure* why) {
    socket->reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!*socket) {
        *why = Failure::os(errno);
        return false;
    }
    return true;
}

ConnectStep connect_step(int fd, const UnixAddress& address, Failure* why) {
    int error = 0;
    do {
        error = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0 ? 0 : errno;
    } while (error == EINTR);
    if (error == 0) {
        return ConnectStep::connected;
    }
    *why = Failure::os(error);
    return error == EAGAIN ? ConnectStep::queue_full : ConnectStep::failed;
}

bool connect_unix(const UnixAddress& address, const WaitBound& bound, UniqueFd* socket, Failure* why) {
    UniqueFd fd;
    if (!open_unix_socket(&fd, why)) {
        return false;
    }
    // A local connect completes at once unless the listener's queue is full;
    // only then is the bounded wait set up.
    switch (connect_step(fd.get(), address, why)) {
        case ConnectStep::connected: break;
        case ConnectStep::failed: return false;
        case ConnectStep::queue_full:
            if (!connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length,
                                bound.runs_out(Clock::now()), why)) {
                return false;
            }
            break;
    }
    *socket = std::move(fd);
    return true;
}

bool peer_is_trusted(int fd, Failure* why) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    if (is_user_or_root(peer.uid, real_uid())) {
        return true;
    }
    *why = Failure::with_message("peer runs as uid " + to_decimal(peer.uid) + ", neither this user nor root");
    return false;
}

}  // namespace vantu
