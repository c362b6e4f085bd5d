#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.hpp"

namespace vantu {

// Writes every byte, continuing after partial and interrupted writes. A write
// that accepts nothing fails with "failed to write whole buffer".
std::optional<Failure> write_all(int fd, std::string_view data);

// The same over a socket, never raising SIGPIPE.
std::optional<Failure> send_all(int fd, std::string_view data);

// Bytes read to end of file. The storage grows with realloc, which moves
// large blocks without copying and never touches the spare room, so a large
// input costs about its own size in memory.
class ReadBuffer {
public:
    std::string_view view() const { return {data_.get(), size_}; }

private:
    struct Free {
        void operator()(char* data) const { std::free(data); }
    };
    friend std::optional<ReadBuffer> read_all(int fd);
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
};

// Everything up to end of file, or nothing when a read fails.
std::optional<ReadBuffer> read_all(int fd);

// A whole file's bytes, or nothing when it cannot be opened or read.
std::optional<ReadBuffer> read_file(const std::string& path);

inline constexpr const char* whole_buffer_text = "failed to write whole buffer";

}  // namespace vantu
