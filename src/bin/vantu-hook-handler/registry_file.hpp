#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/io.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace vantu::hook {

inline constexpr const char* registry_file_name = "active-hook-sockets";

// Calls `visit` with every non-blank trimmed line of a registry text, in order.
template <typename Visit>
void for_each_entry(std::string_view text, Visit visit);

// What tells one state of a file from another: appending changes its size
// and modification time, replacing it changes the file. The identity means
// something only while a descriptor on the file is held: a freed inode
// number is soon given to another file.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
};

FileState state_of(const struct stat& status);
bool same_file(const FileState& a, const FileState& b);
bool same_state(const FileState& a, const FileState& b);

struct RegistryFile {
    ReadBuffer text;  // as read: a large registry is not copied
    mode_t mode = 0;
    // Taken before the text was read, with the size of what was read, so
    // that anything added after the read shows as a change.
    FileState state;
    // Open on the file `state` describes, so that its identity holds.
    UniqueFd file;
};

enum class RegistryState {
    read,         // `file` holds it
    absent,       // no file of that name
    unusable,     // not a regular file of this user's or root's, unreadable, or not UTF-8
    not_private,  // others can reach it and write to it: never read
};

// A registry file as it is now, read through the runtime directory's
// descriptor `dir_fd`, at `name`. Only a regular file of this user's or
// root's, in UTF-8, that nobody else could have written to, counts. `why`,
// when not null, says why there is none. With `after_writers`, the file is
// read only once nobody has it open for writing: an application that opened
// it before it left the registry's place may still be about to append.
RegistryState read_registry_file(int dir_fd, RegistryFile* file, Failure* why = nullptr,
                                 const char* name = registry_file_name, bool after_writers = false);

template <typename Visit>
void for_each_entry(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        if (!line.empty()) {
            visit(line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

}  // namespace vantu::hook
