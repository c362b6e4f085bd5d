#include "registry.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <deque>
#include <functional>
#include <new>
#include <optional>
#include <utility>

#include "common/decimal.hpp"
#include "common/path.hpp"
#include "common/real_uid.hpp"
#include "common/runtime_dir.hpp"

namespace vantu::hook {

std::vector<std::string> parse_registry(std::string_view text) {
    std::vector<std::string> entries;
    for_each_entry(text, [&](std::string_view line) { entries.emplace_back(line); });
    return entries;
}

namespace {

// A path by its canonical form, the one thing lookups compare. Lists are
// sorted by hash first: only equality matters, and the hash tells thousands
// of paths in one directory apart without reading their shared prefix.
struct PathKey {
    std::size_t hash = 0;
    std::string_view canonical;
    auto operator<=>(const PathKey&) const = default;
};

// A failed path's key, which finds every spelling of it, and its spelling.
struct FailedPath {
    PathKey key;
    std::string_view spelled;
    auto operator<=>(const FailedPath&) const = default;
};

// The key of `path`, whose canonical form is a view of `path` or of
// `storage`.
PathKey key_of(std::string_view path, std::string* storage) {
    const std::string_view canonical = canonical_path(path, storage);
    return {std::hash<std::string_view>{}(canonical), canonical};
}

// The key of `path` for a list: a canonical form that is no view of `path`
// is kept in `copies`, which are few.
PathKey lasting_key_of(std::string_view path, std::string* storage, std::deque<std::string>* copies) {
    PathKey key = key_of(path, storage);
    if (key.canonical.data() == storage->data()) {
        key.canonical = copies->emplace_back(key.canonical);
    }
    return key;
}

}  // namespace

std::string prune_registry_text(std::string_view text, const std::vector<std::string_view>& failed,
                                const std::vector<std::string_view>& alive) {
    // Each path is keyed once and the lists sorted once: a registry of
    // thousands of failed entries costs one search per line.
    std::deque<std::string> copies;
    std::string storage;
    std::vector<FailedPath> failed_paths;
    failed_paths.reserve(failed.size());
    for (const std::string_view path : failed) {
        failed_paths.push_back({lasting_key_of(path, &storage, &copies), path});
    }
    std::sort(failed_paths.begin(), failed_paths.end());
    std::vector<PathKey> alive_keys;
    alive_keys.reserve(alive.size());
    for (const std::string_view path : alive) {
        alive_keys.push_back(lasting_key_of(path, &storage, &copies));
    }
    std::sort(alive_keys.begin(), alive_keys.end());

    std::string kept;
    kept.reserve(text.size());
    for_each_entry(text, [&](std::string_view line) {
        const PathKey key = key_of(line, &storage);
        const auto by_key = [](const FailedPath& path, const PathKey& other) { return path.key < other; };
        const auto first = std::lower_bound(failed_paths.begin(), failed_paths.end(), key, by_key);
        const auto last =
            std::find_if(first, failed_paths.end(), [&](const FailedPath& path) { return path.key != key; });
        bool is_failed = first != last;
        // A failed spelling of a socket that another spelling shows alive
        // goes only as spelled.
        if (is_failed && std::binary_search(alive_keys.begin(), alive_keys.end(), key)) {
            is_failed = std::any_of(first, last, [&](const FailedPath& path) { return path.spelled == line; });
        }
        if (!is_failed) {
            kept.append(line);
            kept.push_back('\n');
        }
    });
    return kept;
}

FileState state_of(const struct stat& status) {
    return FileState{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool same_file(const FileState& a, const FileState& b) { return a.device == b.device && a.inode == b.inode; }

bool same_state(const FileState& a, const FileState& b) {
    return same_file(a, b) && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec;
}

namespace {

// A read lease is granted only while no descriptor has the file open for
// writing; it is released as soon as it is granted. Where leases cannot be
// had (a file of root's for a user's run, a file system without them) or a
// writer keeps the file open, the wait ends after a bound.
constexpr int lease_attempts = 200;
constexpr long lease_retry_nanoseconds = 100'000;

void wait_until_nobody_writes(int fd) {
    for (int attempt = 0; attempt < lease_attempts; ++attempt) {
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
            return;
        }
        if (errno != EAGAIN) {
            return;
        }
        const timespec pause{0, lease_retry_nanoseconds};
        ::nanosleep(&pause, nullptr);
    }
}

// A hook run does not ask why, and pays nothing for the words.
void explain(Failure* why, Failure failure) {
    if (why != nullptr) {
        *why = std::move(failure);
    }
}

}  // namespace

RegistryState read_registry_file(int dir_fd, RegistryFile* file, Failure* why, const char* name, bool after_writers) {
    if (dir_fd < 0) {
        explain(why, Failure::with_message("the runtime directory is not open"));
        return RegistryState::unusable;
    }
    UniqueFd opened;
    struct stat status {};
    errno = 0;
    if (!open_regular_file(dir_fd, name, &opened, &status)) {
        const bool absent = errno == ENOENT;
        if (why != nullptr) {
            *why = absent ? Failure::os(ENOENT) : regular_file_failure(dir_fd, name);
        }
        return absent ? RegistryState::absent : RegistryState::unusable;
    }
    if (!is_owned_by_user_or_root(status, real_uid())) {
        if (why != nullptr) {
            *why = Failure::with_message("owned by uid " + to_decimal(status.st_uid));
        }
        return RegistryState::unusable;
    }
    // Only a file others could write costs a look at the directory.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        struct stat dir {};
        if (::fstat(dir_fd, &dir) != 0) {
            explain(why, Failure::os(errno));
            return RegistryState::unusable;
        }
        Failure not_private;
        if (!file_is_private(status, dir.st_mode, &not_private)) {
            explain(why, not_private);
            return RegistryState::not_private;
        }
    }
    if (after_writers) {
        wait_until_nobody_writes(opened.get());
        if (::fstat(opened.get(), &status) != 0) {
            explain(why, Failure::with_message("cannot be read"));
            return RegistryState::unusable;
        }
    }
    std::optional<ReadBuffer> text = read_all(opened.get(), status.st_size);
    if (!text) {
        explain(why, Failure::with_message("cannot be read"));
        return RegistryState::unusable;
    }
    if (!is_valid_utf8(text->view())) {
        explain(why, Failure::with_message("not valid UTF-8"));
        return RegistryState::unusable;
    }
    // An append that came during the read is in the text already: the size
    // read, not the size stated, tells what a later append adds.
    FileState state = state_of(status);
    state.size = static_cast<off_t>(text->view().size());
    *file = RegistryFile{std::move(*text), status.st_mode & 07777, state, std::move(opened)};
    return RegistryState::read;
}

RegistryState read_registry(int dir_fd, RegistryEntries* registry, Failure* why) {
    try {
        RegistryFile file;
        const RegistryState state = read_registry_file(dir_fd, &file, why);
        if (state != RegistryState::read) {
            return state;
        }
        registry->text = std::move(file.text);
        // One entry per line at most: the list is sized once, not doubled.
        const std::string_view text = registry->text.view();
        registry->entries.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
        for_each_entry(text, [&](std::string_view line) { registry->entries.push_back(line); });
        return RegistryState::read;
    } catch (const std::bad_alloc&) {
        // A registry too large to hold counts as unreadable.
        registry->entries.clear();
        *why = Failure::os(ENOMEM);
        return RegistryState::unusable;
    }
}

}  // namespace vantu::hook
