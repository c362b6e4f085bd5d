#include "common/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vantu {
namespace {

// Enough parts for any message the programs send in one call; longer spans
// go out over several calls.
constexpr std::size_t max_parts_per_call = 16;

using Clock = std::chrono::steady_clock;

// Waits for room to write until `deadline`; false when it passed first.
bool wait_writable(int fd, Clock::time_point deadline, Failure* why) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            *why = Failure::os(EAGAIN);
            return false;
        }
        pollfd writable{fd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, static_cast<int>(left));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            *why = Failure::os(errno);
            return false;
        }
    }
}

// Spare room that makes realloc map a block of its own, which later grows
// in place or by remapping, never by copying; pages never written cost no
// memory.
constexpr std::size_t mapped_block_size = std::size_t{256} << 10;

// The capacity to grow a full read buffer of `size` bytes to. The first time,
// a regular file tells its size, and the rest of it is read at once, with one
// byte to spare to see its end; a pipe's or a growing file's buffer goes
// straight to a mapped block and then doubles.
std::size_t next_read_capacity(int fd, std::size_t size, bool grown_before) {
    if (!grown_before) {
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::size_t>(status.st_size) >= size) {
            return static_cast<std::size_t>(status.st_size) + 1;
        }
        return std::max(mapped_block_size, size * 2);
    }
    return size * 2;
}

}  // namespace

ssize_t gather_write_file(int fd, const iovec* parts, int count) { return ::writev(fd, parts, count); }

ssize_t gather_send(int fd, const iovec* parts, int count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

WriteStep write_pieces_step(int fd, std::span<const std::string_view> pieces, GatherWriteCall write_call,
                            WriteProgress* progress, Failure* why) {
    while (progress->first < pieces.size()) {
        iovec parts[max_parts_per_call];
        int count = 0;
        for (std::size_t i = progress->first; i < pieces.size() && count < static_cast<int>(max_parts_per_call); ++i) {
            // The offset is within the first piece: no checked substr needed.
            const std::size_t skip = i == progress->first ? progress->offset : 0;
            parts[count++] = iovec{const_cast<char*>(pieces[i].data() + skip), pieces[i].size() - skip};
        }
        const ssize_t done = write_call(fd, parts, count);
        if (done < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            *why = Failure::os(error);
            return error == EAGAIN || error == EWOULDBLOCK ? WriteStep::blocked : WriteStep::failed;
        }
        auto left = static_cast<std::size_t>(done);
        if (left == 0 && pieces[progress->first].size() > progress->offset) {
            *why = Failure::with_message(nothing_written_text);
            return WriteStep::failed;
        }
        progress->written += left;
        while (progress->first < pieces.size() && left >= pieces[progress->first].size() - progress->offset) {
            left -= pieces[progress->first].size() - progress->offset;
            progress->offset = 0;
            ++progress->first;
        }
        progress->offset += left;
    }
    return WriteStep::done;
}

bool write_pieces(int fd, std::span<const std::string_view> pieces, GatherWriteCall write_call,
                  int silence_seconds, std::size_t* written, Failure* why) {
    Failure ignored_why;
    why = why != nullptr ? why : &ignored_why;
    WriteProgress progress;
    auto deadline = Clock::now() + std::chrono::seconds(silence_seconds);
    WriteStep step = WriteStep::blocked;
    for (;;) {
        const std::size_t before = progress.written;
        step = write_pieces_step(fd, pieces, write_call, &progress, why);
        if (step != WriteStep::blocked || silence_seconds <= 0) {
            break;
        }
        // The bound is on silence: every byte accepted starts it again.
        if (progress.written != before) {
            deadline = Clock::now() + std::chrono::seconds(silence_seconds);
        }
        if (!wait_writable(fd, deadline, why)) {
            break;
        }
    }
    if (written != nullptr) {
        *written = progress.written;
    }
    return step == WriteStep::done;
}

bool write_all(int fd, std::string_view data, Failure* why) {
    return write_pieces(fd, {&data, 1}, gather_write_file, 0, nullptr, why);
}

std::optional<ReadBuffer> read_all(int fd, std::optional<off_t> regular_file_size) {
    // Room for a typical event or registry in one read, so a small input
    // costs no system call beyond its reads.
    std::size_t capacity = 4096;
    ReadBuffer buffer;
    buffer.data_.reset(static_cast<char*>(std::malloc(capacity)));
    if (!buffer.data_) {
        return std::nullopt;
    }
    bool grown_once = false;
    for (;;) {
        if (buffer.size_ == capacity) {
            capacity = next_read_capacity(fd, buffer.size_, grown_once);
            grown_once = true;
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
        const bool short_read = static_cast<std::size_t>(got) < capacity - buffer.size_;
        buffer.size_ += static_cast<std::size_t>(got);
        if (short_read && regular_file_size && buffer.size_ >= static_cast<std::size_t>(*regular_file_size)) {
            return buffer;
        }
    }
}

bool open_regular_file(int dir_fd, const char* path, UniqueFd* file, struct stat* status) {
    file->reset(::openat(dir_fd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!*file || ::fstat(file->get(), status) != 0 || !S_ISREG(status->st_mode)) {
        file->reset();
        return false;
    }
    return true;
}

Failure regular_file_failure(int dir_fd, const char* path) {
    struct stat status {};
    if (::fstatat(dir_fd, path, &status, 0) != 0) {
        return Failure::os(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return Failure::with_message("not a regular file");
    }
    // A regular file cannot block the open: its error is the answer.
    const UniqueFd file(::openat(dir_fd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    return file ? Failure::with_message("cannot be read") : Failure::os(errno);
}

}  // namespace vantu
