#include "common/io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.hpp"

namespace vantu {
namespace {

template <typename WriteOnce>
std::optional<Failure> write_all_with(std::string_view data, WriteOnce write_once) {
    while (!data.empty()) {
        const ssize_t written = write_once(data);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Failure::os(errno);
        }
        if (written == 0) {
            return Failure::own(whole_buffer_text);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

}  // namespace

std::optional<Failure> write_all(int fd, std::string_view data) {
    return write_all_with(data, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

std::optional<Failure> send_all(int fd, std::string_view data) {
    return write_all_with(
        data, [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

namespace {

std::optional<std::string> read_all_sized(int fd, std::size_t size_hint) {
    std::string data;
    // One spare byte lets a file of the expected size end with one read.
    data.resize(size_hint + 1 < 4096 ? 4096 : size_hint + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            data.resize(data.size() * 2);
        }
        const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    data.resize(used);
    return data;
}

std::size_t size_hint_of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        return static_cast<std::size_t>(status.st_size);
    }
    return 0;
}

}  // namespace

std::optional<std::string> read_all(int fd) { return read_all_sized(fd, size_hint_of(fd)); }

std::optional<std::string> read_file(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return std::nullopt;
    }
    return read_all(file.get());
}

}  // namespace vantu
