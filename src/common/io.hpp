#pragma once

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

// Everything up to end of file, or nothing when a read fails.
std::optional<std::string> read_all(int fd);

// A whole file's bytes, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

inline constexpr const char* whole_buffer_text = "failed to write whole buffer";

}  // namespace vantu
