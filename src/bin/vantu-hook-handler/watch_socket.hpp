#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/unique_fd.hpp"

namespace vantu::hook {

// A non-blocking, close-on-exec socket listening at `name` in the directory
// open at `dir_fd`, which the user knows as `socket_path` (what has to fit a
// socket address). The name is bound from inside the directory, as connects
// go there, so the socket lands in the directory that was checked, whatever
// its path leads to by now. Only its owner may connect to the socket file,
// whatever the umask. A socket of this user's (or root's) at that name
// that refuses connections, left by a killed watch of the same process id,
// is replaced; a live one stays, and the name is then in use.
// `socket_file` receives the socket file's status, to know it again later.
bool listen_in_dir(int dir_fd, std::string_view socket_path, const std::string& name, UniqueFd* listener,
                   struct stat* socket_file, Failure* why);

// Registers `socket_path` as a hook socket the way an application does: one
// write, to the registry in the directory open at `dir_fd` opened for
// appending (created when missing), so that no concurrent prune or other
// registration can lose it. The line starts with a newline too, since a
// blank line is ignored and a last line left without one would otherwise
// swallow this one. Only a regular file of this user's or root's that
// nobody else can write is written.
bool append_to_registry(int dir_fd, std::string_view socket_path, Failure* why);

// Removes the socket file `name` in the directory open at `dir_fd`, unless
// what is there now is no longer `socket_file`.
bool remove_socket_file(int dir_fd, const std::string& name, const struct stat& socket_file, Failure* why);

}  // namespace vantu::hook
