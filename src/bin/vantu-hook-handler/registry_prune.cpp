#include "registry_prune.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "common/decimal.hpp"
#include "common/failure.hpp"
#include "common/file_identity.hpp"
#include "common/io.hpp"
#include "common/real_uid.hpp"
#include "common/runtime_dir.hpp"
#include "common/trust.hpp"
#include "common/unique_fd.hpp"
#include "diagnostics.hpp"
#include "dir_names.hpp"
#include "registry.hpp"

namespace vantu::hook {
namespace {

// Another run's lock file removed just as this run opened it: opened anew a
// few times at most, then left to that run.
constexpr int lock_attempts = 16;

// A prune ends once the application leaves the registry alone for a round.
constexpr int max_rounds = 1000;

const char* const unreadable_registry = "the registry was replaced by a file that cannot be read";

// The signals of a prune, while it lives. SIGTERM, SIGINT and SIGHUP wait,
// blocked, so that a run asked to stop first leaves the registry whole and
// its files gone; then a pending one takes its own course. SIGIO, which a
// read lease sends when someone opens the file for writing, is ignored: its
// default ends the run.
class PruneSignals {
public:
    PruneSignals() {
        sigset_t termination;
        sigemptyset(&termination);
        sigaddset(&termination, SIGTERM);
        sigaddset(&termination, SIGINT);
        sigaddset(&termination, SIGHUP);
        deferred_ = ::sigprocmask(SIG_BLOCK, &termination, &previous_) == 0;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        io_ignored_ = ::sigaction(SIGIO, &ignore, &previous_io_) == 0;
    }
    ~PruneSignals() {
        if (io_ignored_) {
            (void)::sigaction(SIGIO, &previous_io_, nullptr);
        }
        if (deferred_) {
            (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr);
        }
    }
    PruneSignals(const PruneSignals&) = delete;
    PruneSignals& operator=(const PruneSignals&) = delete;

private:
    sigset_t previous_{};
    bool deferred_ = false;
    struct sigaction previous_io_ {};
    bool io_ignored_ = false;
};

bool lock_file_exists(int dir_fd) {
    struct stat status {};
    return ::fstatat(dir_fd, prune_lock_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Hook runs prune one at a time, each holding this lock (the application
// never takes it) from before its first temporary file to after its last.
// The kernel drops it however a run ends, so its holder knows every
// temporary file there to be a dead run's: no process id is looked up.
class PruneLock {
public:
    explicit PruneLock(int dir_fd) : dir_fd_(dir_fd) {}
    // Removed while still locked: a run that opened it meanwhile sees that it
    // no longer has the name, and makes a new one.
    ~PruneLock() {
        if (lock_) {
            ::unlinkat(dir_fd_, prune_lock_name, 0);
        }
    }
    PruneLock(const PruneLock&) = delete;
    PruneLock& operator=(const PruneLock&) = delete;

    // Never waits: the run holding it may be stopped, and the failed entries
    // keep until a later run.
    bool take(Failure* why) {
        for (int attempt = 0; attempt < lock_attempts; ++attempt) {
            if (!lock_ && !open(why)) {
                return false;
            }
            if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK) {
                    *why = Failure::os(errno);
                    lock_.reset();
                    return false;
                }
                break;
            }
            if (still_named()) {
                return true;
            }
            lock_.reset();  // removed by the run that held it
        }
        lock_.reset();
        *why = Failure::with_message("another run is pruning it");
        return false;
    }

private:
    // Made when missing; only a file prune_lock_usable serves (never a
    // FIFO, whose open could wait).
    bool open(Failure* why) {
        lock_.reset(::openat(dir_fd_, prune_lock_name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat status {};
        if (!lock_ || ::fstat(lock_.get(), &status) != 0) {
            *why = Failure::os(errno);
            lock_.reset();
            return false;
        }
        Failure unusable;
        if (!prune_lock_usable(status, &unusable)) {
            *why = Failure::with_message(std::string(prune_lock_name) + " " + unusable.text());
            lock_.reset();
            return false;
        }
        return true;
    }

    // A lock on a file that a finished run already removed excludes nobody.
    bool still_named() const {
        struct stat named {};
        struct stat held {};
        return ::fstatat(dir_fd_, prune_lock_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               ::fstat(lock_.get(), &held) == 0 && same_file(named, held);
    }

    int dir_fd_;
    UniqueFd lock_;
};

// The temporary files there, all of dead runs while the lock is held: a run
// killed between its exchange and reading what came out left the registry's
// last state, perhaps with an entry appended just before, in one of them.
struct LeftByDeadRuns {
    std::string text;  // their entries, to be taken in before they go
    mode_t mode = 0600;
    std::vector<std::string> names;  // to remove once the registry has their entries
};

LeftByDeadRuns read_what_dead_runs_left(int dir_fd) {
    LeftByDeadRuns left;
    for (std::string& name : temporary_file_names(dir_fd)) {
        EntryFile file;
        switch (read_entry_file(dir_fd, &file, nullptr, name.c_str(), true)) {
            case RegistryState::usable:
                if (left.text.empty()) {
                    left.mode = file.status.st_mode & 07777;
                }
                left.text.append(file.text.view());
                left.text.push_back('\n');
                break;
            case RegistryState::not_private:
                // Others could write it: none of its lines is taken in. It
                // stays, with whatever entries of the application's it holds,
                // for the user to look at (doctor names it).
                continue;
            case RegistryState::absent:
            case RegistryState::unusable: break;
        }
        left.names.push_back(std::move(name));
    }
    return left;
}

// This run's temporary files, "active-hook-sockets.tmp-PID-N".
class TemporaryFiles {
public:
    explicit TemporaryFiles(int dir_fd) : dir_fd_(dir_fd), owner_(to_decimal(static_cast<unsigned long>(::getpid()))) {}

    std::string next_name() {
        std::string name(temporary_prefix);
        name.append(owner_);
        name.push_back('-');
        name.append(to_decimal(created_++));
        return name;
    }

    // A new file at a fresh name holding `text`, private until whole, then
    // given `mode`. `held` is left open on it read-only, so that its identity
    // holds and no run is refused a lease on it; `status` describes it.
    bool create(std::string_view text, mode_t mode, std::string* name, UniqueFd* held, struct stat* status, Failure* why) {
        // A name a dead run of the same process id left is skipped.
        UniqueFd file;
        for (int attempt = 0;; ++attempt) {
            *name = next_name();
            file.reset(::openat(dir_fd_, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (file) {
                break;
            }
            if (errno != EEXIST || attempt == 16) {
                *why = Failure::os(errno);
                return false;
            }
        }
        held->reset(::openat(dir_fd_, name->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat written {};
        struct stat kept {};
        bool ok = *held && ::fstat(file.get(), &written) == 0 && ::fstat(held->get(), &kept) == 0;
        if (ok && !same_file(written, kept)) {
            errno = ESTALE;
            ok = false;
        }
        if (!ok) {
            *why = Failure::os(errno);
        }
        ok = ok && write_all(file.get(), text, why);
        if (ok && ::fchmod(file.get(), mode) != 0) {
            *why = Failure::os(errno);
            ok = false;
        }
        ok = ok && file.close_now(why);
        if (ok && ::fstat(held->get(), &kept) != 0) {
            *why = Failure::os(errno);
            ok = false;
        }
        if (!ok) {
            held->reset();
            remove(*name);
            return false;
        }
        *status = kept;
        return true;
    }

    void remove(const std::string& name) const { ::unlinkat(dir_fd_, name.c_str(), 0); }

private:
    int dir_fd_;
    std::string owner_;
    unsigned long long created_ = 0;
};

// Reads the text of `file`, as open_entry_file left it, in pieces of
// whole lines handed to `take`; its status's size becomes the size read.
// False when it cannot be read or is not UTF-8.
template <typename Take>
bool read_in_pieces(EntryFile* file, Take take) {
    LinePieces pieces(file->file.get());
    std::string_view lines;
    while (pieces.next(&lines)) {
        if (lines.empty()) {
            file->status.st_size = static_cast<off_t>(pieces.size_read());
            return true;
        }
        take(lines);
    }
    return false;
}

enum class PruneOutcome {
    unread,         // no registry this run would read: nothing said
    // Each round leaves the registry whole, and what came out of it stays
    // for the next run: nothing said, the run goes on to its summary.
    out_of_memory,
    rewritten,  // the registry holds what was kept
    emptied,    // nothing was kept: the registry is gone
    failed,     // `why` says why; the registry is whole, perhaps unpruned
};

// The rounds of one prune. The kept text always holds every entry of the
// file last seen, up to the size seen, less the failed ones.
class Pruning {
public:
    Pruning(int dir_fd, StaleEntries& stale) : dir_fd_(dir_fd), stale_(stale), files_(dir_fd) {}

    // `registry` was read (or found absent) under the lock, and `kept` is
    // what it keeps, with the entries dead runs left. Each round takes in
    // the registry if it is not the file last seen; puts the kept text in its
    // place in one step (or moves it aside when nothing is kept); reads what
    // came out and removes it; stops when that is the file last seen,
    // unchanged; else takes it in, and the file just placed is the one last
    // seen.
    PruneOutcome run(EntryFile registry, mode_t mode, std::string kept, Failure* why) {
        const PruneOutcome outcome = run_rounds(std::move(registry), mode, std::move(kept), why);
        // What came out goes only now, its entries placed or given up: a run
        // killed before leaves them for the next run to take in.
        for (const std::string& name : came_out_) {
            files_.remove(name);
        }
        return outcome;
    }

private:
    PruneOutcome run_rounds(EntryFile registry, mode_t mode, std::string kept, Failure* why) {
        mode_ = mode;
        kept_ = std::move(kept);
        last_seen_ = std::move(registry.file);
        seen_ = registry.status;
        for (int round = 0; round < max_rounds; ++round) {
            if (!take_in_registry(why)) {
                return PruneOutcome::failed;
            }
            if (!last_seen_) {
                if (kept_.empty()) {
                    return PruneOutcome::emptied;
                }
                bool placed = false;
                if (!create_registry(&placed, why)) {
                    return PruneOutcome::failed;
                }
                if (placed) {
                    return PruneOutcome::rewritten;
                }
                continue;  // the application made one meanwhile
            }
            std::string out;
            UniqueFd placed;
            struct stat placed_status {};
            bool moved = false;
            if (kept_.empty() && !move_registry_aside(&out, &moved)) {
                // It cannot be deleted: as with any deletion error, the
                // registry stays and nothing more is said of it.
                return PruneOutcome::emptied;
            }
            if (!kept_.empty() && !exchange_registry(&out, &placed, &placed_status, &moved, why)) {
                return PruneOutcome::failed;
            }
            if (!moved) {
                forget_last_seen();  // deleted meanwhile
                continue;
            }
            EntryFile came_out;
            if (!read_what_came_out(out, placed, &came_out, why)) {
                return PruneOutcome::failed;
            }
            came_out_.push_back(std::move(out));
            if (same_state(came_out.status, seen_)) {
                return kept_.empty() ? PruneOutcome::emptied : PruneOutcome::rewritten;
            }
            kept_ = registered_in(came_out);
            last_seen_ = std::move(placed);
            seen_ = placed_status;
            last_seen_is_ours_ = true;
        }
        *why = Failure::with_message("the registry kept changing");
        return PruneOutcome::failed;
    }

    void forget_last_seen() {
        last_seen_.reset();
        seen_ = {};
        last_seen_is_ours_ = false;
    }

    // The kept text of every entry registered, given `file` found in or out
    // of the registry's place: a file this run placed, grown, adds what its
    // tail keeps; any other file holds what its maker knew, and the kept
    // entries it lacks are added to what it keeps.
    std::string registered_in(const EntryFile& file) {
        const std::string_view text = file.text.view();
        const auto seen_size = static_cast<std::size_t>(seen_.st_size);
        if (last_seen_is_ours_ && same_file(file.status, seen_) && text.size() >= seen_size) {
            return kept_ + stale_.kept_of(text.substr(seen_size));
        }
        return with_entries_of(stale_.kept_of(text), kept_);
    }

    // Takes the registry in when it is not the file last seen as last seen:
    // an application that reads the registry to replace it must never find
    // it without its own entries.
    bool take_in_registry(Failure* why) {
        struct stat status {};
        if (::fstatat(dir_fd_, registry_file_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                *why = Failure::os(errno);
                return false;
            }
            forget_last_seen();
            return true;
        }
        if (last_seen_ && same_state(status, seen_)) {
            return true;
        }
        EntryFile now;
        switch (read_entry_file(dir_fd_, &now)) {
            case RegistryState::usable:
                kept_ = registered_in(now);
                last_seen_ = std::move(now.file);
                seen_ = now.status;
                last_seen_is_ours_ = false;
                return true;
            case RegistryState::absent: forget_last_seen(); return true;
            default: *why = Failure::with_message(unreadable_registry); return false;
        }
    }

    // No registry: the kept text goes in without replacing one the
    // application made meanwhile.
    bool create_registry(bool* placed, Failure* why) {
        std::string name;
        UniqueFd held;
        struct stat status {};
        if (!files_.create(kept_, mode_, &name, &held, &status, why)) {
            return false;
        }
        *placed = ::renameat2(dir_fd_, name.c_str(), dir_fd_, registry_file_name, RENAME_NOREPLACE) == 0;
        if (*placed) {
            return true;
        }
        const int error = errno;
        files_.remove(name);
        if (error != EEXIST) {
            *why = Failure::os(error);
            return false;
        }
        return true;
    }

    // The kept text takes the registry's place in one step; what was there
    // comes out at `out`. `moved` is false when the registry was gone.
    bool exchange_registry(std::string* out, UniqueFd* placed, struct stat* status, bool* moved, Failure* why) {
        if (!files_.create(kept_, mode_, out, placed, status, why)) {
            return false;
        }
        *moved = ::renameat2(dir_fd_, out->c_str(), dir_fd_, registry_file_name, RENAME_EXCHANGE) == 0;
        if (!*moved) {
            const int error = errno;
            files_.remove(*out);
            if (error != ENOENT) {
                *why = Failure::os(error);
                return false;
            }
        }
        return true;
    }

    // Nothing is kept: the registry moves aside, so that whatever is added
    // later starts a new one.
    // False when it cannot be moved for another reason than being gone.
    bool move_registry_aside(std::string* out, bool* moved) {
        *out = files_.next_name();
        *moved = ::renameat(dir_fd_, registry_file_name, dir_fd_, out->c_str()) == 0;
        return *moved || errno == ENOENT;
    }

    // Reads what came out at `out` once nobody writes to it; the caller
    // removes it once taken in. Its text is held whole only when it is not
    // the file last seen: else its state is all the caller needs.
    // One that cannot be read goes back in the registry's place.
    bool read_what_came_out(const std::string& out, const UniqueFd& placed, EntryFile* file, Failure* why) {
        if (open_entry_file(dir_fd_, file, nullptr, out.c_str(), true) == RegistryState::usable &&
            read_in_pieces(file, [](std::string_view) {}) &&
            (same_state(file->status, seen_) ||
             read_entry_file(dir_fd_, file, nullptr, out.c_str(), true) == RegistryState::usable)) {
            return true;
        }
        *why = Failure::with_message(unreadable_registry);
        if (!placed) {
            (void)::renameat2(dir_fd_, out.c_str(), dir_fd_, registry_file_name, RENAME_NOREPLACE);
        } else if (::renameat2(dir_fd_, out.c_str(), dir_fd_, registry_file_name, RENAME_EXCHANGE) == 0) {
            struct stat came_out {};
            struct stat kept {};
            if (::fstatat(dir_fd_, out.c_str(), &came_out, AT_SYMLINK_NOFOLLOW) == 0 &&
                ::fstat(placed.get(), &kept) == 0 && !same_file(came_out, kept)) {
                // The application wrote the registry anew meanwhile: its file
                // goes back, and the one it replaced goes, as its own rename
                // would have left it.
                (void)::renameat2(dir_fd_, out.c_str(), dir_fd_, registry_file_name, RENAME_EXCHANGE);
            }
            files_.remove(out);
        }
        return false;
    }

    int dir_fd_;
    StaleEntries& stale_;
    TemporaryFiles files_;
    std::string kept_;
    mode_t mode_ = 0;
    UniqueFd last_seen_;  // open on the file `seen_` describes; closed when there is none
    // Whether the file last seen is one this run placed. Every entry it held
    // when placed is in the kept text, so what it grew by since is all that
    // is new, and added after the kept text it keeps the kept text's order.
    // Any other file's entries may overlap the kept text's other sources.
    bool last_seen_is_ours_ = false;
    std::vector<std::string> came_out_;  // read, to be removed at the end
    struct stat seen_ {};
};

// Takes the lock, reads what dead runs left and the registry, then prunes
// it in rounds; what dead runs left goes once the registry has it. A run
// refused the lock reads nothing, and says so only of a registry its round
// read (`registry_read`).
PruneOutcome prune_in_rounds(int dir_fd, const std::vector<std::string_view>& failed,
                             const std::vector<std::string_view>& alive, bool registry_read, Failure* why) {
    PruneLock lock(dir_fd);
    if (!lock.take(why)) {
        return failed.empty() || !registry_read ? PruneOutcome::unread : PruneOutcome::failed;
    }
    const LeftByDeadRuns left = read_what_dead_runs_left(dir_fd);
    if (failed.empty() && left.text.empty()) {
        return PruneOutcome::unread;
    }
    // The registry's text is pruned as it is read, never held whole.
    StaleEntries stale(failed, alive);
    std::string kept;
    EntryFile registry;
    RegistryState state = open_entry_file(dir_fd, &registry);
    stale.start_text();
    if (state == RegistryState::usable &&
        !read_in_pieces(&registry, [&](std::string_view lines) { stale.add_kept(lines, &kept); })) {
        state = RegistryState::unusable;
    }
    if (state != RegistryState::usable && (state != RegistryState::absent || left.text.empty())) {
        return PruneOutcome::unread;
    }
    const mode_t mode = state == RegistryState::absent ? left.mode : registry.status.st_mode & 07777;
    if (!left.text.empty()) {
        kept = with_entries_of(kept, stale.kept_of(left.text));
    }
    const PruneOutcome outcome = Pruning(dir_fd, stale).run(std::move(registry), mode, std::move(kept), why);
    if (outcome == PruneOutcome::rewritten || outcome == PruneOutcome::emptied) {
        for (const std::string& name : left.names) {
            ::unlinkat(dir_fd, name.c_str(), 0);
        }
    }
    return outcome;
}

PruneOutcome prune(int dir_fd, const std::vector<std::string_view>& failed,
                   const std::vector<std::string_view>& alive, bool registry_read, Failure* why) {
    try {
        return prune_in_rounds(dir_fd, failed, alive, registry_read, why);
    } catch (const std::bad_alloc&) {
        return PruneOutcome::out_of_memory;
    }
}

}  // namespace

bool prune_lock_usable(const struct stat& status, Failure* why, PrivacyFault* fault) {
    if (!S_ISREG(status.st_mode)) {
        *why = Failure::with_message("is not a regular file");
        return false;
    }
    Failure not_ours;
    if (!only_user_can_write(status, real_uid(), &not_ours, fault)) {
        *why = Failure::with_message("is not private (" + not_ours.text() + ")");
        return false;
    }
    return true;
}

std::vector<std::string> temporary_file_names(int dir_fd) {
    std::vector<std::string> names;
    Failure unread;
    // What cannot be read now is left for a later run.
    (void)names_in_dir(dir_fd, &names, &unread);
    std::erase_if(names, [](const std::string& name) { return !name.starts_with(temporary_prefix); });
    return names;
}

void take_in_what_dead_runs_left(int dir_fd) {
    if (lock_file_exists(dir_fd)) {
        const PruneSignals signals;
        Failure why;
        (void)prune(dir_fd, {}, {}, false, &why);
    }
}

void prune_registry(int dir_fd, const std::vector<std::string_view>& failed,
                    const std::vector<std::string_view>& alive, bool registry_read) {
    // A signal to stop waits until the lock file and every temporary file
    // are gone, and the outcome is said.
    const PruneSignals signals;
    Failure why;
    switch (prune(dir_fd, failed, alive, registry_read, &why)) {
        case PruneOutcome::unread:
        case PruneOutcome::out_of_memory: break;
        case PruneOutcome::emptied: print_diagnostic("registry now empty, removed file"); break;
        case PruneOutcome::failed: print_diagnostic("failed to update registry: ", why.text()); break;
        case PruneOutcome::rewritten:
            print_diagnostic("removed ", to_decimal(failed.size()), " stale socket(s) from registry");
            break;
    }
}

}  // namespace vantu::hook
