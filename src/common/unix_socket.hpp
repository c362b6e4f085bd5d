#pragma once

#include <optional>
#include <string_view>

#include "common/failure.hpp"
#include "common/unique_fd.hpp"

namespace vantu {

// Longest socket path: the size of sockaddr_un's path field.
inline constexpr std::size_t max_socket_path_length = 108;

struct Connection {
    UniqueFd socket;  // valid when connected
    Failure failure;  // why not, otherwise
};

// One blocking connect of a close-on-exec AF_UNIX stream socket to `path`,
// taken as bytes (a relative path resolves against the working directory).
// With `wait_limit_seconds` above 0, a listener whose queue is full is waited
// for that long at most, and the socket is left non-blocking; with 0 the
// connect blocks without a limit and the socket stays blocking.
Connection connect_unix(std::string_view path, int wait_limit_seconds);

// Sets SO_SNDTIMEO or SO_RCVTIMEO; false when the system refuses.
bool set_socket_timeout(int fd, int option, int seconds);

// Accepts a peer run by this process's real user or by root; otherwise says
// which user runs it.
std::optional<Failure> check_peer_user(int fd);

}  // namespace vantu
