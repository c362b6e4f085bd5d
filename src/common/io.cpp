#include "common/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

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

// Room for a typical event or registry in one read, so a small input costs
// no system call beyond its reads.
constexpr std::size_t first_read_capacity = 4096;

// Past its first 256 KiB (ordinary pages, all a mid-sized event touches) the
// input lies in huge pages from a 2 MiB boundary on, so a large event costs
// a few page faults instead of one per 4 KiB. Each growth moves the pages
// into a fresh mapping laid out the same: where the kernel chooses, a moved
// mapping loses that boundary.
constexpr std::size_t ordinary_head = std::size_t{256} << 10;
constexpr std::size_t huge_page_size = std::size_t{2} << 20;
// A whole number of pages of any size up to 256 KiB.
constexpr std::size_t first_mapping_length = ordinary_head + huge_page_size;

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// A fresh anonymous mapping of `length` bytes whose byte at `ordinary_head`
// falls on a huge-page boundary, with huge pages asked for; when there is no
// address space for the room that aligning takes, a plain one. Null when
// neither can be had.
char* map_buffer(std::size_t length) {
    void* const raw = ::mmap(nullptr, length + huge_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        void* const plain = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return plain == MAP_FAILED ? nullptr : static_cast<char*>(plain);
    }
    char* const base = static_cast<char*>(raw);
    const auto at = reinterpret_cast<std::uintptr_t>(base);
    char* const start = base + (round_up(at + ordinary_head, huge_page_size) - ordinary_head - at);
    // The room on either side goes back; advice that is refused (no huge
    // pages here) costs nothing but the call.
    if (start != base) {
        (void)::munmap(base, static_cast<std::size_t>(start - base));
    }
    (void)::munmap(start + length, static_cast<std::size_t>(base + huge_page_size - start));
    (void)::madvise(start, length, MADV_HUGEPAGE);
    return start;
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
                  const WaitBound& bound, std::size_t* written, Failure* why) {
    Failure ignored_why;
    why = why != nullptr ? why : &ignored_why;
    WriteProgress progress;
    auto deadline = bound.runs_out(Clock::now());
    WriteStep step = WriteStep::blocked;
    for (;;) {
        const std::size_t before = progress.written;
        step = write_pieces_step(fd, pieces, write_call, &progress, why);
        if (step != WriteStep::blocked || bound.silence.count() <= 0) {
            break;
        }
        // Every byte accepted starts the silence again, never past the end.
        if (progress.written != before) {
            deadline = bound.runs_out(Clock::now());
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
    return write_pieces(fd, {&data, 1}, gather_write_file, no_wait, nullptr, why);
}

namespace {

// The size a regular file's fstat gives, when it is at least `size_read`.
std::optional<std::size_t> regular_file_size_of(int fd, std::size_t size_read) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::size_t>(status.st_size) >= size_read) {
        return static_cast<std::size_t>(status.st_size);
    }
    return std::nullopt;
}

// Gives the full buffer more room. The first time, a regular file gets the
// rest of its known size with one byte to spare to see its end, read into
// what malloc gives; anything else moves to a mapping of its own (its first
// 4 KiB copied), which from then on doubles past its ordinary head, its
// pages moved into a fresh mapping laid out the same, or moved wherever the
// kernel puts them when there is no address space for both at once. A file
// that outgrows its size, or input for which no mapping can be had (a low
// address-space limit), doubles by realloc. False when memory runs out.
bool grow_read_buffer(int fd, ReadBufferData* data, std::size_t size, std::size_t* capacity) {
    if (data->get_deleter().mapped_length != 0) {
        const std::size_t length = ordinary_head + 2 * (*capacity - ordinary_head);
        char* const laid_out = map_buffer(length);
        void* grown = laid_out == nullptr ? MAP_FAILED
                                          : ::mremap(data->get(), *capacity, length, MREMAP_MAYMOVE | MREMAP_FIXED, laid_out);
        if (grown == MAP_FAILED) {
            if (laid_out != nullptr) {
                (void)::munmap(laid_out, length);
            }
            grown = ::mremap(data->get(), *capacity, length, MREMAP_MAYMOVE);
        }
        if (grown == MAP_FAILED) {
            return false;
        }
        (void)data->release();
        *data = ReadBufferData(static_cast<char*>(grown), ReadBufferRelease{length});
        *capacity = length;
        return true;
    }
    std::size_t wanted = size * 2;
    if (size == first_read_capacity) {
        if (const std::optional<std::size_t> file_size = regular_file_size_of(fd, size)) {
            wanted = *file_size + 1;
        } else {
            if (char* const mapped = map_buffer(first_mapping_length)) {
                std::memcpy(mapped, data->get(), size);
                *data = ReadBufferData(mapped, ReadBufferRelease{first_mapping_length});
                *capacity = first_mapping_length;
                return true;
            }
        }
    }
    char* const grown = static_cast<char*>(std::realloc(data->get(), wanted));
    if (grown == nullptr) {
        return false;
    }
    (void)data->release();
    data->reset(grown);
    *capacity = wanted;
    return true;
}

}  // namespace

void ReadBufferRelease::operator()(char* data) const {
    if (mapped_length != 0) {
        (void)::munmap(data, mapped_length);
    } else {
        std::free(data);
    }
}

std::optional<ReadBuffer> read_all(int fd, std::optional<off_t> regular_file_size) {
    // A size the caller knows is read at once, one byte to spare to see its end.
    std::size_t capacity = first_read_capacity;
    if (regular_file_size && *regular_file_size >= static_cast<off_t>(capacity)) {
        capacity = static_cast<std::size_t>(*regular_file_size) + 1;
    }
    ReadBuffer buffer;
    buffer.data_.reset(static_cast<char*>(std::malloc(capacity)));
    if (!buffer.data_) {
        return std::nullopt;
    }
    for (;;) {
        if (buffer.size_ == capacity && !grow_read_buffer(fd, &buffer.data_, buffer.size_, &capacity)) {
            return std::nullopt;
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
