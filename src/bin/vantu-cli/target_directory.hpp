#pragma once

#include <optional>
#include <string>

#include "common/failure.hpp"

namespace vantu::cli {

// The directory a new session opens in.
struct TargetDirectory {
    std::string path;  // bytes, as the file system knows them
    std::string text;  // UTF-8, with U+FFFD for bytes that are not
};

// The working directory, or why it cannot be read.
bool current_directory(std::string* path, Failure* why);

// The requested path made absolute: kept when it starts with "/", otherwise
// joined to the working directory (no path means the working directory).
// Fails only when the working directory is needed and cannot be read.
bool absolute_target_path(const std::optional<std::string>& requested, std::string* path, Failure* why);

// Links, "." and ".." resolved; the path unchanged when that fails.
std::string canonical_or_unchanged(const std::string& path);

// Whether the path names a directory, following links. Any error is a no.
bool is_directory(const std::string& path);

// The target directory; otherwise `why` holds the line to report (without
// its newline).
bool resolve_target_directory(const std::optional<std::string>& requested, TargetDirectory* directory,
                              Failure* why);

}  // namespace vantu::cli
