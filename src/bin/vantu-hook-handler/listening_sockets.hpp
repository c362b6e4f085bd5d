#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"

namespace vantu::hook {

// The file a listening socket is bound to, as the kernel names it: its
// device and the low 32 bits of its inode number.
struct SocketFile {
    unsigned major = 0;
    unsigned minor = 0;
    std::uint32_t inode = 0;
};

// Asks the kernel (NETLINK_SOCK_DIAG) for the listening Unix-domain stream
// sockets of this network namespace that are bound to a file; false, with
// `why`, when it cannot be asked or does not answer in full.
bool query_listening_socket_files(std::vector<SocketFile>* files, Failure* why);

// Whether `status` (of the file at a socket's path) is one of `files`.
bool is_listening_file(const std::vector<SocketFile>& files, const struct stat& status);

// The paths of the listening Unix-domain stream sockets in a kernel socket
// table in the format of /proc/net/unix, in table order. Abstract sockets
// (shown with a leading "@") have no path and are left out. The table
// prints names raw, so a name may forge a row.
std::vector<std::string> parse_listening_sockets(std::string_view table);

// Whether `path` names one of the listening paths, compared component by
// component; a relative path is also tried against the working directory.
bool is_listening(const std::vector<std::string>& listening, std::string_view path);

// Which sockets listen, as far as this run can tell, without connecting to
// anything: by the files they are bound to when the kernel can be asked,
// else by the names /proc/net/unix shows, else unknown.
struct ListeningSockets {
    enum class Source { kernel, socket_table, unknown };
    Source source = Source::unknown;
    std::vector<SocketFile> files;   // Source::kernel
    std::vector<std::string> paths;  // Source::socket_table
    Failure query_failure;           // why the kernel could not be asked
};

ListeningSockets listening_sockets();

// Whether the socket whose file at `path` has `status` listens; meaningful
// only when the source is known.
bool is_listening(const ListeningSockets& listening, std::string_view path, const struct stat& status);

}  // namespace vantu::hook
