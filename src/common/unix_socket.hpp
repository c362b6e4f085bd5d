#pragma once

#include <string_view>

#include "common/failure.hpp"
#include "common/unique_fd.hpp"

namespace vantu {

// Longest socket path: the size of sockaddr_un's path field.
inline constexpr std::size_t max_socket_path_length = 108;

// Whether `path` fits the address of a Unix-domain socket; `why` says it
// does not, in the words a connect would use.
bool socket_path_fits(std::string_view path, Failure* why);

// Connects a close-on-exec AF_UNIX stream socket to `path`, taken as bytes (a
// relative path resolves against the working directory). A listener whose
// queue is full is waited for, `wait_seconds` at most; an interrupted wait
// goes on with what is left of it. The socket is left non-blocking. An
// exhausted wait fails with EAGAIN.
bool connect_unix(std::string_view path, int wait_seconds, UniqueFd* socket, Failure* why);

// Whether the peer runs as this process's real user or as root; otherwise
// `why` says which user runs it.
bool peer_is_trusted(int fd, Failure* why);

}  // namespace vantu
