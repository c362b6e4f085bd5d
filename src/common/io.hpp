#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/unique_fd.hpp"
#include "common/wait_bound.hpp"

namespace vantu {

// One system call that writes a leading part of the gathered parts, as
// writev does: the count written, or -1 with errno.
using GatherWriteCall = ssize_t (*)(int fd, const iovec* parts, int count);

// writev, for files and pipes.
ssize_t gather_write_file(int fd, const iovec* parts, int count);

// sendmsg that never waits and never raises SIGPIPE, for sockets.
ssize_t gather_send(int fd, const iovec* parts, int count);

// How far a gathered write has got: the first piece not yet written in
// full, the bytes of it already written, and all bytes written so far.
struct WriteProgress {
    std::size_t first = 0;
    std::size_t offset = 0;
    std::size_t written = 0;
};

enum class WriteStep {
    done,     // every byte written
    blocked,  // the descriptor accepts nothing now (`why` holds EAGAIN)
    failed,   // `why` says why
};

// Writes as much of the pieces after `progress` as the descriptor takes
// without waiting, continuing after partial and interrupted writes, and
// moves `progress` on. A write that accepts nothing fails with "failed to
// write whole buffer".
WriteStep write_pieces_step(int fd, std::span<const std::string_view> pieces, GatherWriteCall write_call,
                            WriteProgress* progress, Failure* why);

// Writes every byte of the pieces, in order, continuing after partial and
// interrupted writes; `written`, when given, tells how far it got, also on
// failure. When the descriptor accepts nothing, waits for it in poll as
// long as `bound` allows, its silence counted from the last byte that went
// out (no_wait: no wait). A write that accepts nothing fails with "failed
// to write whole buffer", an exhausted wait with EAGAIN.
bool write_pieces(int fd, std::span<const std::string_view> pieces, GatherWriteCall write_call,
                  const WaitBound& bound, std::size_t* written, Failure* why);

// The whole text to a blocking file or pipe.
bool write_all(int fd, std::string_view data, Failure* why = nullptr);

// What a ReadBuffer's bytes go back by: free for what malloc gave, munmap
// for a mapping of `mapped_length` bytes.
struct ReadBufferRelease {
    std::size_t mapped_length = 0;
    void operator()(char* data) const;
};
using ReadBufferData = std::unique_ptr<char, ReadBufferRelease>;

// Bytes read to end of file. Past its first 4 KiB a regular file is read at
// its known size; anything else moves to a mapping of its own, laid out for
// huge pages past 256 KiB and grown by remapping, never by copying. Spare
// room in ordinary pages is never touched and costs no memory; past 256 KiB
// the first byte of each huge page brings in all of it.
class ReadBuffer {
public:
    std::string_view view() const { return {data_.get(), size_}; }

private:
    friend std::optional<ReadBuffer> read_all(int fd, std::optional<off_t> regular_file_size);
    ReadBufferData data_;
    std::size_t size_ = 0;
};

// Everything up to end of file, or nothing when a read fails or memory runs
// out. For a regular file whose size an fstat gave, room for that size is
// made at once, and a read that falls short once that size is reached is
// its end, and no further read asks.
std::optional<ReadBuffer> read_all(int fd, std::optional<off_t> regular_file_size = std::nullopt);

// Opens `path` (relative to `dir_fd`, or to the working directory with
// AT_FDCWD) for reading, following links, and accepts only a regular file:
// opening never blocks, so a FIFO or a device planted at the path is turned
// away instead of hanging or flooding the run. `status` receives its fstat.
bool open_regular_file(int dir_fd, const char* path, UniqueFd* file, struct stat* status);

// Why open_regular_file turned `path` away: the error of looking it up (ENOENT
// when nothing is there), "not a regular file", or the error of opening it.
// Looks without opening anything that could block.
Failure regular_file_failure(int dir_fd, const char* path);

inline constexpr const char* nothing_written_text = "failed to write whole buffer";

}  // namespace vantu
