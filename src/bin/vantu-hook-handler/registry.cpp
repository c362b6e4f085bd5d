#include "registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <new>
#include <optional>
#include <unordered_set>

#include "common/decimal.hpp"
#include "common/failure.hpp"
#include "common/io.hpp"
#include "common/path.hpp"
#include "common/real_uid.hpp"
#include "common/runtime_dir.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "deferred_signals.hpp"
#include "diagnostics.hpp"
#include "registry_scratch.hpp"

namespace vantu::hook {
namespace {

constexpr const char* registry_file_name = "active-hook-sockets";

// Calls `visit` with every non-blank trimmed line of the text, in order.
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

// What tells one state of a file from another: appending changes its size
// and modification time, replacing it changes the file.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
};

FileState state_of(const struct stat& status) {
    return FileState{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool same_file(const FileState& a, const FileState& b) { return a.device == b.device && a.inode == b.inode; }

bool same_state(const FileState& a, const FileState& b) {
    return same_file(a, b) && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

// `text` followed by the entries of `more` that it does not list.
std::string with_entries_of(std::string_view text, std::string_view more) {
    std::unordered_set<std::string_view> listed;
    for_each_entry(text, [&](std::string_view line) { listed.insert(line); });
    std::string all(text);
    if (!all.empty() && all.back() != '\n') {
        all.push_back('\n');
    }
    for_each_entry(more, [&](std::string_view line) {
        if (!listed.contains(line)) {
            all.append(line);
            all.push_back('\n');
        }
    });
    return all;
}

// A read lease can be had only while no descriptor has the file open for
// writing, and it is given back at once. Where leases are not to be had (a
// file of root's for a user's run, a file system without them), or a writer
// keeps the file open, the wait ends with what is known.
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

struct RegistryFile {
    std::string text;
    mode_t mode = 0;
    // Taken before the text was read, so that anything added after the read
    // shows as a change.
    FileState state;
    // Held open so that the file's identity cannot pass to another file.
    UniqueFd file;
};

// Fills `why`, when asked for, with what made the registry unreadable; a
// hook run does not ask, and pays nothing for the words.
void explain(Failure* why, const char* reason) {
    if (why != nullptr) {
        *why = Failure::with_message(reason);
    }
}

// A registry file as it is now, read through the runtime directory's
// descriptor. Only a regular file of this user's or root's counts: anything
// else in its place (a FIFO, a device, a file someone else planted) is
// unreadable. `why`, when not null, says why there is none (ENOENT: there is
// no registry).
// With `after_writers`, a file that has left the registry's place is read
// only once nobody has it open for writing: an application that opened it
// before it moved may still be about to append.
std::optional<RegistryFile> read_registry_file(int dir_fd, Failure* why = nullptr,
                                               const char* name = registry_file_name, bool after_writers = false) {
    UniqueFd file;
    struct stat status {};
    if (dir_fd < 0) {
        explain(why, "the runtime directory is not open");
        return std::nullopt;
    }
    if (!open_regular_file(dir_fd, name, &file, &status)) {
        if (why != nullptr) {
            *why = regular_file_failure(dir_fd, name);
        }
        return std::nullopt;
    }
    if (!is_owned_by_user_or_root(status, real_uid())) {
        if (why != nullptr) {
            *why = Failure::with_message("owned by uid " + to_decimal(status.st_uid));
        }
        return std::nullopt;
    }
    if (after_writers) {
        wait_until_nobody_writes(file.get());
        if (::fstat(file.get(), &status) != 0) {
            return std::nullopt;
        }
    }
    const std::optional<ReadBuffer> text = read_all(file.get());
    if (!text) {
        explain(why, "cannot be read");
        return std::nullopt;
    }
    if (!is_valid_utf8(text->view())) {
        explain(why, "not valid UTF-8");
        return std::nullopt;
    }
    // The size is what was read: an append that came during the read is in
    // the text already and must not be taken in a second time.
    FileState state = state_of(status);
    state.size = static_cast<off_t>(text->view().size());
    return RegistryFile{std::string(text->view()), status.st_mode & 07777, state, std::move(file)};
}

bool state_of_open(const UniqueFd& file, FileState* state, Failure* why) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    *state = state_of(status);
    return true;
}

enum class PruneResult { rewritten, emptied, failed };

// Each round puts a pruned text in the registry's place in one step and
// then looks at what came out: the very file (and size) the text was made
// from means nothing was added meanwhile; anything else (appended to, or
// replaced by the application) is pruned afresh and put in again. Rounds
// end as soon as the application leaves the registry alone for the few
// microseconds between two steps.
constexpr int max_rounds = 1000;

class RegistryPruning {
public:
    RegistryPruning(int dir_fd, const std::vector<std::string>& failed, const std::vector<std::string_view>& alive)
        : dir_fd_(dir_fd), failed_(failed), alive_(alive), scratch_(dir_fd) {}

    PruneResult run(RegistryFile current, Failure* why) {
        if (!scratch_.begin(why)) {
            return PruneResult::failed;
        }
        mode_ = current.mode;
        kept_ = prune_registry_text(current.text, failed_, alive_);
        expected_ = current.state;
        held_ = std::move(current.file);
        for (int round = 0; round < max_rounds; ++round) {
            bool settled = false;
            bool ok = true;
            if (present_) {
                ok = exchange(&settled, why);
            } else if (kept_.empty()) {
                settled = true;  // nothing to put back: the registry stays gone
            } else {
                ok = put_in(&settled, why);
            }
            if (!ok) {
                return PruneResult::failed;
            }
            if (settled) {
                return kept_.empty() ? PruneResult::emptied : PruneResult::rewritten;
            }
        }
        *why = Failure::with_message("the registry kept changing");
        return PruneResult::failed;
    }

private:
    // What came out at `name` in place of the registry: settled when it is
    // what the kept text was made from, else its entries are pruned into
    // the kept text. Removed either way once read.
    bool look_at(const std::string& name, bool* settled, Failure* why) {
        // Whatever came out is open below from here on, so its identity
        // cannot pass to another file.
        held_.reset();
        const std::optional<RegistryFile> out = read_registry_file(dir_fd_, nullptr, name.c_str(), true);
        if (!out) {
            *why = Failure::with_message("the registry was replaced by a file that cannot be read");
            return false;
        }
        *settled = present_ && same_state(out->state, expected_);
        if (!*settled) {
            kept_ = prune_registry_text(what_is_registered(*out), failed_, alive_);
        }
        scratch_.remove(name);
        return true;
    }

    // Everything registered, given what came out in place of the registry.
    // A file of this run's own that grew holds the text it was made from
    // and what the application appended since; the text put in this round
    // holds the rest. Any other file (the registry as read, the
    // application's own new one, another run's) holds what its maker knew,
    // which may lack entries this run has seen: those are kept as well.
    std::string what_is_registered(const RegistryFile& out) const {
        const std::size_t placed = static_cast<std::size_t>(expected_.size);
        if (present_ && expected_is_ours_ && same_file(out.state, expected_) && out.text.size() >= placed) {
            return kept_ + out.text.substr(placed);
        }
        return with_entries_of(out.text, kept_);
    }

    // Whether the registry changed since it was last seen, in which case
    // the kept text now takes it in: an application that reads the
    // registry to replace it must not see it without its own entries, as it
    // would between an exchange and the next.
    bool caught_up() {
        struct stat status {};
        if (::fstatat(dir_fd_, registry_file_name, &status, 0) != 0 || same_state(state_of(status), expected_)) {
            return false;
        }
        std::optional<RegistryFile> now = read_registry_file(dir_fd_);
        if (!now) {
            return false;
        }
        kept_ = prune_registry_text(what_is_registered(*now), failed_, alive_);
        if (!same_file(now->state, expected_)) {
            expected_is_ours_ = false;
        }
        expected_ = now->state;
        held_ = std::move(now->file);
        return true;
    }

    // Nothing is left: move the registry (this run's empty file, or one it
    // could not replace) aside, so that whatever is added later starts a
    // new one, and delete it unless something was added.
    bool take_away(bool* settled, Failure* why) {
        if (caught_up()) {
            *settled = false;
            return true;
        }
        const std::string aside = scratch_.next_name();
        if (::renameat(dir_fd_, registry_file_name, dir_fd_, aside.c_str()) != 0) {
            // Gone already, or it cannot be deleted: either way there is
            // nothing more to do, as deletion errors go unreported.
            *settled = true;
            return true;
        }
        if (!look_at(aside, settled, why)) {
            // Not something this run can prune: it goes back untouched.
            (void)::renameat2(dir_fd_, aside.c_str(), dir_fd_, registry_file_name, RENAME_NOREPLACE);
            return false;
        }
        present_ = false;
        return true;
    }

    // The registry has gone (taken away above, or by another run): the kept
    // text becomes it, unless the application has made a new one meanwhile,
    // whose entries then join the kept ones.
    bool put_in(bool* settled, Failure* why) {
        std::string name;
        UniqueFd file;
        if (!scratch_.create(kept_, mode_, &name, &file, why) || !file.close_now(why)) {
            scratch_.remove(name);
            return false;
        }
        if (::renameat2(dir_fd_, name.c_str(), dir_fd_, registry_file_name, RENAME_NOREPLACE) == 0) {
            *settled = true;
            return true;
        }
        scratch_.remove(name);
        if (errno != EEXIST) {
            *why = Failure::os(errno);
            return false;
        }
        std::optional<RegistryFile> made = read_registry_file(dir_fd_);
        if (!made) {
            struct stat status {};
            if (::fstatat(dir_fd_, registry_file_name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
                return true;  // taken away again meanwhile: the kept text goes in next round
            }
            *why = Failure::with_message("the registry was replaced by a file that cannot be read");
            return false;
        }
        kept_ = prune_registry_text(with_entries_of(made->text, kept_), failed_, alive_);
        expected_ = made->state;
        expected_is_ours_ = false;
        held_ = std::move(made->file);
        present_ = true;
        return true;
    }

    bool exchange(bool* settled, Failure* why) {
        if (caught_up()) {
            return true;
        }
        std::string name;
        UniqueFd file;
        FileState placed;
        // Closed before it takes the registry's place: a writer of this
        // run's would keep any run from reading it once it comes out.
        if (!scratch_.create(kept_, mode_, &name, &file, why) || !state_of_open(file, &placed, why) ||
            !file.close_now(why)) {
            scratch_.remove(name);
            // Deleting needs no new file (nor can it fail visibly).
            return kept_.empty() && take_away(settled, why);
        }
        if (::renameat2(dir_fd_, name.c_str(), dir_fd_, registry_file_name, RENAME_EXCHANGE) != 0) {
            const int error = errno;
            scratch_.remove(name);
            if (error == ENOENT) {
                present_ = false;  // another run took it away: put the kept text in
                return true;
            }
            *why = Failure::os(error);
            return false;
        }
        if (!look_at(name, settled, why)) {
            // What came out goes back, and the kept text with it.
            (void)::renameat2(dir_fd_, name.c_str(), dir_fd_, registry_file_name, RENAME_EXCHANGE);
            scratch_.remove(name);
            return false;
        }
        expected_ = placed;
        expected_is_ours_ = true;
        // Nothing is left: the registry was emptied in one step, so whoever
        // reads it meanwhile sees no less than an empty one; now it goes.
        return !*settled || !kept_.empty() || take_away(settled, why);
    }

    int dir_fd_;
    const std::vector<std::string>& failed_;
    const std::vector<std::string_view>& alive_;
    RegistryScratch scratch_;
    std::string kept_;
    mode_t mode_ = 0;
    FileState expected_;
    bool expected_is_ours_ = false;  // `expected_` is a file this run made
    UniqueFd held_;  // the registry file `expected_` was read from, until it comes out
    bool present_ = true;
};

}  // namespace

std::vector<std::string> parse_registry(std::string_view text) {
    std::vector<std::string> entries;
    for_each_entry(text, [&](std::string_view line) { entries.emplace_back(line); });
    return entries;
}

std::string path_key(std::string_view path) {
    // No component holds a "/", and only the root one is "/" itself, so
    // ending every component with "/" keeps distinct sequences distinct.
    std::string key;
    key.reserve(path.size() + 2);
    PathComponents components(path);
    for (std::string_view part = components.next(); !part.empty(); part = components.next()) {
        key.append(part);
        key.push_back('/');
    }
    return key;
}

std::string prune_registry_text(std::string_view text, const std::vector<std::string>& stale,
                                const std::vector<std::string_view>& alive) {
    std::unordered_set<std::string> alive_keys;
    alive_keys.reserve(alive.size());
    for (const std::string_view path : alive) {
        alive_keys.insert(path_key(path));
    }
    // A stale path that another spelling shows alive is only removed as
    // spelled: the same socket is still listening.
    std::unordered_set<std::string> stale_keys;
    std::unordered_set<std::string_view> stale_spellings;
    stale_keys.reserve(stale.size());
    for (const std::string& path : stale) {
        std::string key = path_key(path);
        if (alive_keys.contains(key)) {
            stale_spellings.insert(path);
        } else {
            stale_keys.insert(std::move(key));
        }
    }
    std::string kept;
    kept.reserve(text.size());
    for_each_entry(text, [&](std::string_view line) {
        if (!stale_spellings.contains(line) && !stale_keys.contains(path_key(line))) {
            kept.append(line);
            kept.push_back('\n');
        }
    });
    return kept;
}

std::vector<std::string> read_registry(int dir_fd) {
    try {
        const std::optional<RegistryFile> registry = read_registry_file(dir_fd);
        return registry ? parse_registry(registry->text) : std::vector<std::string>{};
    } catch (const std::bad_alloc&) {
        // A registry too large to hold counts as unreadable.
        return {};
    }
}

RegistryState inspect_registry(int dir_fd, std::vector<std::string>* entries, Failure* why) {
    try {
        const std::optional<RegistryFile> registry = read_registry_file(dir_fd, why);
        if (!registry) {
            return why->os_error == ENOENT ? RegistryState::absent : RegistryState::unusable;
        }
        *entries = parse_registry(registry->text);
        return RegistryState::read;
    } catch (const std::bad_alloc&) {
        *why = Failure::os(ENOMEM);
        return RegistryState::unusable;
    }
}

void remove_stale_from_registry(int dir_fd, const std::vector<std::string>& failed,
                                const std::vector<std::string_view>& alive) {
    // From the first temporary file to the last, a signal to stop waits.
    const DeferredTermination deferred;
    PruneResult result = PruneResult::failed;
    Failure why;
    try {
        std::optional<RegistryFile> current = read_registry_file(dir_fd);
        if (!current) {
            return;
        }
        result = RegistryPruning(dir_fd, failed, alive).run(std::move(*current), &why);
    } catch (const std::bad_alloc&) {
        // As for a registry that cannot be read: nothing is reported. Each
        // round leaves the registry whole, though perhaps unpruned.
        return;
    }
    switch (result) {
        case PruneResult::emptied: print_diagnostic("registry now empty, removed file"); break;
        case PruneResult::failed: print_diagnostic("failed to update registry: ", why.text()); break;
        case PruneResult::rewritten:
            print_diagnostic("removed ", to_decimal(failed.size()), " stale socket(s) from registry");
            break;
    }
}

}  // namespace vantu::hook
