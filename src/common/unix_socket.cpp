#include "common/unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/real_uid.hpp"

namespace vantu {

static_assert(sizeof(sockaddr_un::sun_path) == max_socket_path_length);

bool set_socket_timeout(int fd, int option, int seconds) {
    timeval limit{};
    limit.tv_sec = seconds;
    return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

Connection connect_unix(std::string_view path, int wait_limit_seconds) {
    Connection result;
    if (path.size() > max_socket_path_length) {
        result.failure = Failure::own("local socket name length exceeds capacity of sun_path of sockaddr_un");
        return result;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // The length counts the family and the path bytes, not a terminating NUL,
    // so a path that fills sun_path entirely is still addressable.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

    const bool bounded = wait_limit_seconds > 0;
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (bounded ? SOCK_NONBLOCK : 0), 0));
    if (!socket) {
        result.failure = Failure::os(errno);
        return result;
    }
    const auto* target = reinterpret_cast<const sockaddr*>(&address);
    // A local connect completes at once unless the listener's queue is full;
    // only then is a bounded wait set up, a blocking connect under a send
    // timeout, which the kernel applies to that wait.
    if (::connect(socket.get(), target, length) != 0) {
        int error = errno;
        if (bounded && error == EAGAIN) {
            error = 0;
            if (::fcntl(socket.get(), F_SETFL, 0) != 0 ||
                !set_socket_timeout(socket.get(), SO_SNDTIMEO, wait_limit_seconds) ||
                ::connect(socket.get(), target, length) != 0 || ::fcntl(socket.get(), F_SETFL, O_NONBLOCK) != 0) {
                error = errno;
            }
        }
        if (error != 0) {
            result.failure = Failure::os(error);
            return result;
        }
    }
    result.socket = std::move(socket);
    return result;
}

std::optional<Failure> check_peer_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return Failure::os(errno);
    }
    if (peer.uid == real_uid() || peer.uid == 0) {
        return std::nullopt;
    }
    std::string text = "peer runs as uid ";
    text += std::to_string(peer.uid);
    text += ", neither this user nor root";
    return Failure::own(std::move(text));
}

}  // namespace vantu
