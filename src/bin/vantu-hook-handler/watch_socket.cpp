#include "watch_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_identity.hpp"
#include "common/io.hpp"
#include "common/real_uid.hpp"
#include "common/runtime_dir.hpp"
#include "common/trust.hpp"
#include "common/unix_socket.hpp"
#include "registry.hpp"

namespace vantu::hook {

namespace {

// Binds `socket` to `address`, a name in the working directory, as a
// socket file only its owner may connect to, whatever the umask: 0 or the
// bind's error.
int bind_privately(int socket, const UnixAddress& address) {
    const mode_t umask_before = ::umask(077);
    const bool bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0;
    const int error = bound ? 0 : errno;
    ::umask(umask_before);
    return error;
}

// Removes the file at `name` in the directory open at `dir_fd`, which is
// also the working directory, when it is a socket of this user's (or
// root's) that refuses connections: what a watch of the same process id,
// here or in another PID namespace, left when it was killed. Anything
// else, a live socket above all, stays. Whether it was removed.
bool remove_dead_socket(int dir_fd, const std::string& name, const UnixAddress& address) {
    struct stat found {};
    if (::fstatat(dir_fd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(found.st_mode) ||
        !is_owned_by_user_or_root(found, real_uid())) {
        return false;
    }
    UniqueFd probe;
    Failure why;
    if (!open_unix_socket(&probe, &why) || connect_step(probe.get(), address, &why) != ConnectStep::failed ||
        why.os_error != ECONNREFUSED) {
        return false;
    }
    return remove_socket_file(dir_fd, name, found, &why);
}

}  // namespace

bool listen_in_dir(int dir_fd, std::string_view socket_path, const std::string& name, UniqueFd* listener,
                   struct stat* socket_file, Failure* why) {
    UnixAddress address;
    UniqueFd socket;
    UniqueFd way_back;
    if (!unix_address_in_dir(socket_path, name, &address, why) || !open_unix_socket(&socket, why) ||
        !open_working_dir(&way_back, why) || !change_working_dir(dir_fd, why)) {
        return false;
    }
    int bind_error = bind_privately(socket.get(), address);
    if (bind_error == EADDRINUSE && remove_dead_socket(dir_fd, name, address)) {
        bind_error = bind_privately(socket.get(), address);
    }
    const bool bound = bind_error == 0;
    if (!change_working_dir(way_back.get(), why)) {
        if (bound) {
            (void)::unlinkat(dir_fd, name.c_str(), 0);
        }
        return false;
    }
    if (!bound) {
        *why = Failure::os(bind_error);
        return false;
    }
    if (::fstatat(dir_fd, name.c_str(), socket_file, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(socket.get(), SOMAXCONN) != 0) {
        *why = Failure::os(errno);
        (void)::unlinkat(dir_fd, name.c_str(), 0);
        return false;
    }
    *listener = std::move(socket);
    return true;
}

bool append_to_registry(int dir_fd, std::string_view socket_path, Failure* why) {
    // Non-blocking, so that a FIFO put in its place cannot hold the open.
    const UniqueFd file(::openat(dir_fd, registry_file_name,
                                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *why = Failure::with_message("not a regular file");
        return false;
    }
    // Hook runs would not read it: registering there shows nothing.
    Failure not_ours;
    if (!only_user_can_write(status, real_uid(), &not_ours)) {
        *why = Failure::with_message("it is not private (" + not_ours.text() + ")");
        return false;
    }
    std::string line = "\n";
    line.append(socket_path);
    line.push_back('\n');
    // One write: appends are whole, so a line is never split by another's.
    const ssize_t written = ::write(file.get(), line.data(), line.size());
    if (written < 0) {
        *why = Failure::os(errno);
        return false;
    }
    if (static_cast<std::size_t>(written) != line.size()) {
        *why = Failure::with_message(nothing_written_text);
        return false;
    }
    return true;
}

bool remove_socket_file(int dir_fd, const std::string& name, const struct stat& socket_file, Failure* why) {
    struct stat now {};
    if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    if (!same_file(now, socket_file)) {
        *why = Failure::with_message("replaced by another file");
        return false;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    return true;
}

}  // namespace vantu::hook
