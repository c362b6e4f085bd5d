/*
 * Turns an optional requested path into the absolute path of an existing directory, kept both as
 * raw bytes and as UTF-8 text. The steps run in a fixed order: make the path absolute, resolve
 * links, derive the text, then check that the result is a directory. The helpers share no state.
 */
#include "target_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/path.hpp"
#include "common/shown_text.hpp"
#include "common/utf8.hpp"

namespace vantu::cli {

bool current_directory(std::string* path, Failure* why) {
    std::string buffer(256, '\0');
    for (;;) {
        // ERANGE means the buffer is too small, so it doubles (256, 512, 1024 bytes) until the
        // path fits; other errors end the loop.
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            // Cuts the unused NUL padding, which would otherwise stay part of the string.
            buffer.resize(buffer.find('\0'));
            *path = std::move(buffer);
            return true;
        }
        if (errno != ERANGE) {
            *why = Failure::os(errno);
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool absolute_target_path(const std::optional<std::string>& requested, std::string* path, Failure* why) {
    if (is_absolute_path(requested)) {
        *path = *requested;
        return true;
    }
    std::string cwd;
    if (!current_directory(&cwd, why)) {
        return false;
    }
    *path = requested ? join_path(cwd, *requested) : std::move(cwd);
    return true;
}

std::string canonical_or_unchanged(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which must be freed here.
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

bool resolve_target_directory(const std::optional<std::string>& requested, TargetDirectory* directory,
                              Failure* why) {
    std::string absolute;
    if (!absolute_target_path(requested, &absolute, why)) {
        *why = Failure::with_message("Failed to get current directory: " + why->text());
        return false;
    }
    // A path that does not exist stays as it was, so the message below can still name it.
    directory->path = canonical_or_unchanged(absolute);
    directory->text = to_utf8_lossy(directory->path);
    if (!is_directory(directory->path)) {
        const ShownValue shown(directory->text);
        *why = Failure::with_message("Error: '" + std::string(shown.text()) + "' is not a directory");
        return false;
    }
    return true;
}

}  // namespace vantu::cli
