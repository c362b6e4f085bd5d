#include "target_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/path.hpp"
#include "common/utf8.hpp"

namespace vantu::cli {

CurrentDirectory current_directory() {
    CurrentDirectory result;
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(buffer.find('\0'));
            result.path = std::move(buffer);
            return result;
        }
        if (errno != ERANGE) {
            result.failure = Failure::os(errno);
            return result;
        }
        buffer.resize(buffer.size() * 2);
    }
}

AbsolutePath absolute_target_path(const std::optional<std::string>& requested) {
    AbsolutePath result;
    if (requested && !requested->empty() && requested->front() == '/') {
        result.path = *requested;
        return result;
    }
    CurrentDirectory cwd = current_directory();
    if (cwd.failure) {
        result.cwd_failure = std::move(cwd.failure);
        return result;
    }
    result.path = requested ? join_path(cwd.path, *requested) : std::move(cwd.path);
    return result;
}

std::string canonical_or_unchanged(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string canonical(resolved);
    std::free(resolved);
    return canonical;
}

bool is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

TargetOutcome resolve_target_directory(const std::optional<std::string>& requested) {
    TargetOutcome outcome;
    AbsolutePath absolute = absolute_target_path(requested);
    if (absolute.cwd_failure) {
        outcome.error_line = "Failed to get current directory: " + absolute.cwd_failure->text() + "\n";
        return outcome;
    }
    TargetDirectory directory;
    directory.path = canonical_or_unchanged(absolute.path);
    directory.text = to_utf8_lossy(directory.path);
    if (!is_directory(directory.path)) {
        outcome.error_line = "Error: '" + directory.text + "' is not a directory\n";
        return outcome;
    }
    outcome.directory = std::move(directory);
    return outcome;
}

}  // namespace vantu::cli
