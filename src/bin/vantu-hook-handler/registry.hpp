#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/io.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace vantu::hook {

inline constexpr const char* registry_file_name = "active-hook-sockets";
// Beside it while a run prunes it: the lock, and the run's temporary files.
inline constexpr const char* prune_lock_name = "active-hook-sockets.lock";
inline constexpr std::string_view temporary_prefix = "active-hook-sockets.tmp-";

// Calls `visit` with every non-blank trimmed line of a registry text, in order.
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

// Entries of a registry text: its lines, trimmed, blank ones dropped, in order.
std::vector<std::string> parse_registry(std::string_view text);

// The entries of `text` that name no `failed` path, one per line. A failed
// path that is also `alive` (another spelling of a socket that answered)
// removes only the lines spelled exactly like it.
std::string prune_registry_text(std::string_view text, const std::vector<std::string_view>& failed,
                                const std::vector<std::string_view>& alive = {});

// Appending changes a file's size and modification time, replacing it
// changes the file. The identity holds only while a descriptor on the file
// is open: a freed inode number is soon given to another file.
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
    ReadBuffer text;
    mode_t mode = 0;
    FileState state;  // taken before the read, with the size of what was read
    UniqueFd file;    // open on that file, so that its identity holds
};

enum class RegistryState {
    read,         // `file` holds it
    absent,       // no file of that name
    unusable,     // not a regular file of this user's or root's, unreadable, or not UTF-8
    not_private,  // others can reach it and write to it: never read
};

// The registry file `name` in the runtime directory open at `dir_fd`: only
// a regular UTF-8 file of this user's or root's that nobody else could have
// written counts. With `after_writers`, read once nobody has it open for
// writing. `why`, when not null, says why there is none.
RegistryState read_registry_file(int dir_fd, RegistryFile* file, Failure* why = nullptr,
                                 const char* name = registry_file_name, bool after_writers = false);

struct RegistryEntries {
    ReadBuffer text;
    std::vector<std::string_view> entries;  // views of `text`
};

// The target sockets the registry lists, in file order; none unless `read`.
RegistryState read_registry(int dir_fd, RegistryEntries* registry, Failure* why);

}  // namespace vantu::hook
