#include "common/io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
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

std::optional<ReadBuffer> read_all(int fd) {
    // Room for a typical event or registry in one read. Larger inputs grow
    // by doubling, which realloc does without copying once blocks are large.
    std::size_t capacity = 4096;
    ReadBuffer buffer;
    buffer.data_.reset(static_cast<char*>(std::malloc(capacity)));
    if (!buffer.data_) {
        return std::nullopt;
    }
    for (;;) {
        if (buffer.size_ == capacity) {
            capacity *= 2;
            char* grown = static_cast<char*>(std::realloc(buffer.data_.get(), capacity));
            if (grown == nullptr) {
                return std::nullopt;
            }
            (void)buffer.data_.release();
            buffer.data_.reset(grown);
        }
        const ssize_t got = ::read(fd, buffer.data_.get() + buffer.size_, capacity - buffer.size_);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return buffer;
        }
        buffer.size_ += static_cast<std::size_t>(got);
    }
}

std::optional<ReadBuffer> read_file(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return std::nullopt;
    }
    return read_all(file.get());
}

}  // namespace vantu
