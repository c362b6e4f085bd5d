#include "common/unix_socket.hpp"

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

Connection connect_unix(std::string_view path, int send_timeout_seconds) {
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

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        result.failure = Failure::os(errno);
        return result;
    }
    if (send_timeout_seconds > 0) {
        set_socket_timeout(socket.get(), SO_SNDTIMEO, send_timeout_seconds);
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        result.failure = Failure::os(errno);
        return result;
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
