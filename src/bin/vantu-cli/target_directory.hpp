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

// The requested path made absolute: kept when it starts with "/", otherwise
// joined to the working directory (no path means the working directory).
struct AbsolutePath {
    std::string path;
    std::optional<Failure> cwd_failure;  // the working directory was needed but unreadable
};
AbsolutePath absolute_target_path(const std::optional<std::string>& requested);

// The working directory, or why it cannot be read.
struct CurrentDirectory {
    std::string path;
    std::optional<Failure> failure;
};
CurrentDirectory current_directory();

// Links, "." and ".." resolved; the path unchanged when that fails.
std::string canonical_or_unchanged(const std::string& path);

// Whether the path names a directory, following links. Any error is a no.
bool is_directory(const std::string& path);

// The target directory, or the line to report on standard error.
struct TargetOutcome {
    std::optional<TargetDirectory> directory;
    std::string error_line;
};
TargetOutcome resolve_target_directory(const std::optional<std::string>& requested);

}  // namespace vantu::cli
