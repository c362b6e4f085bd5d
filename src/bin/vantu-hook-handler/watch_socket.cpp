#include "watch_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "common/io.hpp"
#include "common/real_uid.hpp"
#include "common/runtime_dir.hpp"
#include "common/unix_socket.hpp"
#include "registry.hpp"

namespace vantu::hook {

bool listen_in_dir(int dir_fd, std::string_view socket_path, const std::string& name, UniqueFd* listener,
                   struct stat* socket_file, Failure* why) {
    UnixAddress address;
    UniqueFd socket;
    UniqueFd way_back;
    if (!unix_address_in_dir(socket_path, name, &address, why) || !open_unix_socket(&socket, why) ||
        !open_working_dir(&way_back, why) || !change_working_dir(dir_fd, why)) {
        return false;
    }
    const bool bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0;
    const int bind_error = errno;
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
    if (now.st_dev != socket_file.st_dev || now.st_ino != socket_file.st_ino) {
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
