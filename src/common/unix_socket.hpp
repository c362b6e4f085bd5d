#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string_view>

#include "common/failure.hpp"
#include "common/unique_fd.hpp"
#include "common/wait_bound.hpp"

namespace vantu {

// Longest socket path: the size of sockaddr_un's path field.
inline constexpr std::size_t max_socket_path_length = 108;

// Whether `path` fits the address of a Unix-domain socket; `why` says it
// does not, in the words a connect would use.
bool socket_path_fits(std::string_view path, Failure* why);

// Where a connect goes: an AF_UNIX address holding a path as bytes (a
// relative path resolves against the working directory when the connect
// is made).
struct UnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The address of the socket at `path`; false when the path does not fit.
bool unix_address(std::string_view path, UnixAddress* address, Failure* why);

// The address of the socket named `name` in a directory, which the user
// knows as `shown_path`: `shown_path` is what has to fit.
bool unix_address_in_dir(std::string_view shown_path, std::string_view name, UnixAddress* address, Failure* why);

// A socket has no connect or bind relative to a directory descriptor: a
// socket in a checked directory is reached by its name with that directory
// made the working directory, so a directory put in its place since is
// never the one reached.
//
// The working directory, open to come back to: only its identity is kept,
// so it need not be readable.
bool open_working_dir(UniqueFd* dir, Failure* why);

// Makes the directory open at `dir_fd` the working directory.
bool change_working_dir(int dir_fd, Failure* why);

// Whether an error says the process or the system has no descriptor left.
bool out_of_descriptors(int error);

// A close-on-exec, non-blocking AF_UNIX stream socket, not yet connected.
bool open_unix_socket(UniqueFd* socket, Failure* why);

enum class ConnectStep {
    connected,
    queue_full,  // the listener's queue has no room now (`why` holds EAGAIN)
    failed,      // `why` says why
};

// One connect of a non-blocking socket that does not wait: a Unix-domain
// connect either completes at once or finds the listener's queue full,
// and cannot be waited for in poll. An interrupted connect is made again.
// After queue_full the same socket may try again, and after failed it is
// still unconnected and may connect anywhere.
ConnectStep connect_step(int fd, const UnixAddress& address, Failure* why);

// Connects a new socket (see open_unix_socket) to `address`. A listener
// whose queue is full is waited for as long as `bound` allows; an
// interrupted wait goes on with what is left of it. The socket is left
// non-blocking. An exhausted wait fails with EAGAIN.
bool connect_unix(const UnixAddress& address, const WaitBound& bound, UniqueFd* socket, Failure* why);

// Whether the peer runs as this process's real user or as root; otherwise
// `why` says which user runs it.
bool peer_is_trusted(int fd, Failure* why);

}  // namespace vantu
