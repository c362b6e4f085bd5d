#include "common/unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/decimal.hpp"
#include "common/real_uid.hpp"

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

namespace {

// Without /proc (a chroot, say), a descriptor's path names nothing. The
// shown path then serves, when its directory is still the one the
// descriptor holds open, as it did before directories were reached
// through their descriptors.
bool fall_back_to_shown_path(UnixAddress* address) {
    if (address->through_dir < 0 || ::access("/proc/self/fd", F_OK) == 0 || errno != ENOENT) {
        return false;
    }
    const std::string_view shown(address->shown.sun_path, address->shown_length - offsetof(sockaddr_un, sun_path));
    const std::size_t slash = shown.rfind('/');
    const std::string dir(slash == std::string_view::npos ? std::string_view(".") : shown.substr(0, slash + 1));
    struct stat named {};
    struct stat held {};
    if (::stat(dir.c_str(), &named) != 0 || ::fstat(address->through_dir, &held) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        return false;
    }
    address->address = address->shown;
    address->length = address->shown_length;
    address->through_dir = -1;
    return true;
}

}  // namespace

bool unix_address(std::string_view path, UnixAddress* address, Failure* why) {
    if (!socket_path_fits(path, why)) {
        return false;
    }
    address->address = sockaddr_un{};
    address->address.sun_family = AF_UNIX;
    std::memcpy(address->address.sun_path, path.data(), path.size());
    // The length counts the family and the path bytes, not a terminating NUL,
    // so a path that fills sun_path entirely is still addressable.
    address->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return true;
}

bool unix_address_in_dir(std::string_view shown_path, int dir_fd, std::string_view name, UnixAddress* address,
                         Failure* why) {
    if (!socket_path_fits(shown_path, why)) {
        return false;
    }
    std::string through_dir = "/proc/self/fd/";
    through_dir += to_decimal(static_cast<unsigned>(dir_fd));
    through_dir += '/';
    through_dir.append(name);
    UnixAddress shown;
    if (!unix_address(shown_path, &shown, why)) {
        return false;
    }
    Failure too_long;
    if (!unix_address(through_dir, address, &too_long)) {
        *address = shown;
        return true;
    }
    address->through_dir = dir_fd;
    address->shown = shown.address;
    address->shown_length = shown.length;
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

ConnectStep connect_step(int fd, UnixAddress* address, Failure* why) {
    int error = 0;
    do {
        error = ::connect(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) == 0 ? 0 : errno;
    } while (error == EINTR || (error == ENOENT && fall_back_to_shown_path(address)));
    if (error == 0) {
        return ConnectStep::connected;
    }
    *why = Failure::os(error);
    return error == EAGAIN ? ConnectStep::queue_full : ConnectStep::failed;
}

bool connect_unix(UnixAddress address, int wait_seconds, UniqueFd* socket, Failure* why) {
    UniqueFd fd;
    if (!open_unix_socket(&fd, why)) {
        return false;
    }
    // A local connect completes at once unless the listener's queue is full;
    // only then is the bounded wait set up.
    switch (connect_step(fd.get(), &address, why)) {
        case ConnectStep::connected: break;
        case ConnectStep::failed: return false;
        case ConnectStep::queue_full:
            if (!connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length,
                                Clock::now() + std::chrono::seconds(wait_seconds), why)) {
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
    if (peer.uid == real_uid() || peer.uid == 0) {
        return true;
    }
    *why = Failure::with_message("peer runs as uid " + to_decimal(peer.uid) + ", neither this user nor root");
    return false;
}

}  // namespace vantu
