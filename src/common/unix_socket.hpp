#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/unique_fd.hpp"

namespace vantu {

// Longest socket path: the size of sockaddr_un's path field.
inline constexpr std::size_t max_socket_path_length = 108;

// Whether `path` fits the address of a Unix-domain socket; `why` says it
// does not, in the words a connect would use.
bool socket_path_fits(std::string_view path, Failure* why);

// The working directory is the checked directory while connects go to names
// in it, so that a directory put in its place since is never connected into;
// the working directory from before comes back once the visit ends (or for
// a connect to a relative path that does not name the checked directory).
// Nothing is changed until the first connect that needs it. A visit told
// that nothing after it uses the working directory (a run that ends once
// its connects are made, none of them to a relative path) keeps no way
// back, and costs one change of directory.
enum class WayBack { kept, not_needed };

class DirectoryVisit {
public:
    explicit DirectoryVisit(int dir_fd, WayBack way_back = WayBack::kept) : dir_fd_(dir_fd), way_back_(way_back) {}
    ~DirectoryVisit();
    DirectoryVisit(const DirectoryVisit&) = delete;
    DirectoryVisit& operator=(const DirectoryVisit&) = delete;

    // Makes the checked directory the working directory.
    bool enter(Failure* why);
    // Makes the working directory from before the visit current again.
    bool leave(Failure* why);

private:
    bool remember_by_path(Failure* why);

    int dir_fd_;
    WayBack way_back_;
    UniqueFd before_;  // the working directory from before, while inside
    // Without a descriptor to spare: where it was, and what it was.
    std::string before_path_;
    dev_t before_device_ = 0;
    ino_t before_inode_ = 0;
    bool inside_ = false;
};

// Where a connect goes: an AF_UNIX address holding a path as bytes (a
// relative path resolves against the working directory).
struct UnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;
    // While a visit is under way, the directory the path resolves against:
    // inside it, or the working directory from before.
    DirectoryVisit* visit = nullptr;
    bool in_visited_dir = false;
};

// The address of the socket at `path`; false when the path does not fit. A
// relative path is reached from the working directory `visit` left, if any.
bool unix_address(std::string_view path, UnixAddress* address, Failure* why, DirectoryVisit* visit = nullptr);

// The address of the socket named `name` in the directory `visit` enters,
// which the user knows as `shown_path`: reached by its name from inside,
// never by a path looked up again. `shown_path` is what has to fit.
bool unix_address_in_dir(std::string_view shown_path, DirectoryVisit* visit, std::string_view name,
                         UnixAddress* address, Failure* why);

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
// After queue_full the same socket may try again. The address's visit, if
// any, is first in the directory the path resolves against.
ConnectStep connect_step(int fd, const UnixAddress& address, Failure* why);

// Connects a new socket (see open_unix_socket) to `address`. A listener
// whose queue is full is waited for, `wait_seconds` at most; an interrupted
// wait goes on with what is left of it. The socket is left non-blocking. An
// exhausted wait fails with EAGAIN.
bool connect_unix(const UnixAddress& address, int wait_seconds, UniqueFd* socket, Failure* why);

// Whether the peer runs as this process's real user or as root; otherwise
// `why` says which user runs it.
bool peer_is_trusted(int fd, Failure* why);

}  // namespace vantu
