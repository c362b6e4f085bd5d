#include "registry_rounds.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <unordered_set>

#include "common/unique_fd.hpp"
#include "registry.hpp"
#include "registry_file.hpp"
#include "registry_scratch.hpp"

namespace vantu::hook {
namespace {

// `text` followed by the entries of `more` that it does not list, each once.
std::string with_entries_of(std::string_view text, std::string_view more) {
    std::unordered_set<std::string_view> listed;
    for_each_entry(text, [&](std::string_view line) { listed.insert(line); });
    std::string all(text);
    if (!all.empty() && all.back() != '\n') {
        all.push_back('\n');
    }
    for_each_entry(more, [&](std::string_view line) {
        if (listed.insert(line).second) {
            all.append(line);
            all.push_back('\n');
        }
    });
    return all;
}

// Each round puts a pruned text in the registry's place in one step and
// then looks at what came out: the very file (and size) the text was made
// from means nothing was added meanwhile; anything else (appended to, or
// replaced by the application) is pruned afresh and put in again.
constexpr int max_rounds = 1000;

class RegistryPruning {
public:
    RegistryPruning(int dir_fd, const std::vector<std::string_view>& failed, const std::vector<std::string_view>& alive,
                    RegistryScratch* scratch)
        : dir_fd_(dir_fd), failed_(failed), alive_(alive), scratch_(*scratch) {}

    // Steps of a round: take in what changed since it was last seen; with
    // the registry there, exchange it for the kept text, or take it away
    // when nothing is kept; with it gone, put the kept text in.
    // `left` holds the entries dead runs left in their temporary files,
    // which the registry may lack.
    PruneOutcome run(RegistryFile current, std::string_view left, Failure* why) {
        mode_ = current.mode;
        kept_ = prune_registry_text(left.empty() ? std::string(current.text.view())
                                                 : with_entries_of(current.text.view(), left),
                                    failed_, alive_);
        see(std::move(current), false);
        for (int round = 0; round < max_rounds; ++round) {
            bool settled = false;
            bool ok = true;
            if (held_) {
                ok = caught_up() || exchange(&settled, why);
            } else if (kept_.empty()) {
                settled = true;  // nothing to put back: the registry stays gone
            } else {
                ok = put_in(&settled, why);
            }
            if (!ok) {
                return PruneOutcome::failed;
            }
            if (settled) {
                return kept_.empty() ? PruneOutcome::emptied : PruneOutcome::rewritten;
            }
        }
        *why = Failure::with_message("the registry kept changing");
        return PruneOutcome::failed;
    }

private:
    // From now on the registry's place is compared with `file`, held open
    // so that its identity cannot pass to another file.
    void see(RegistryFile file, bool ours) {
        expected_ = file.state;
        held_ = std::move(file.file);
        expected_is_ours_ = ours;
    }

    // Everything registered, given `out`, found in the registry's place. A
    // file of this run's own that grew holds the text it was made from and
    // what the application appended since; the kept text holds the rest.
    // Any other file holds what its maker knew, which may lack entries this
    // run has seen: those are kept as well, once each.
    std::string what_is_registered(const RegistryFile& out) const {
        const std::size_t placed = static_cast<std::size_t>(expected_.size);
        if (expected_is_ours_ && same_file(out.state, expected_) && out.text.view().size() >= placed) {
            std::string all = kept_;
            all.append(out.text.view().substr(placed));
            return all;
        }
        return with_entries_of(out.text.view(), kept_);
    }

    // What came out at `name` in place of the registry: settled when it is
    // the file and size the kept text was made from, else its entries are
    // pruned into the kept text. Removed either way once read.
    bool look_at(const std::string& name, bool* settled, Failure* why) {
        RegistryFile out;
        if (read_registry_file(dir_fd_, &out, nullptr, name.c_str(), true) != RegistryState::read) {
            *why = Failure::with_message("the registry was replaced by a file that cannot be read");
            return false;
        }
        // Still held here: the comparison is with that very file.
        *settled = same_state(out.state, expected_);
        if (!*settled) {
            kept_ = prune_registry_text(what_is_registered(out), failed_, alive_);
        }
        scratch_.remove(name);
        return true;
    }

    // Whether the registry changed since it was last seen, in which case
    // the kept text now takes it in: an application that reads the
    // registry to replace it must not see it without its own entries.
    bool caught_up() {
        struct stat status {};
        if (::fstatat(dir_fd_, registry_file_name, &status, 0) != 0 || same_state(state_of(status), expected_)) {
            return false;
        }
        RegistryFile now;
        if (read_registry_file(dir_fd_, &now) != RegistryState::read) {
            return false;
        }
        kept_ = prune_registry_text(what_is_registered(now), failed_, alive_);
        const bool still_ours = expected_is_ours_ && same_file(now.state, expected_);
        see(std::move(now), still_ours);
        return true;
    }

    // Nothing is kept: move the registry (this run's empty file, or one it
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
        held_.reset();
        return true;
    }

    // The registry has gone (the application deleted it, or it was taken
    // away above): the kept text becomes it, unless the application has
    // made a new one meanwhile, whose entries then join the kept ones.
    bool put_in(bool* settled, Failure* why) {
        std::string name;
        UniqueFd placed;
        if (!scratch_.create(kept_, mode_, &name, &placed, why)) {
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
        RegistryFile made;
        if (read_registry_file(dir_fd_, &made) != RegistryState::read) {
            struct stat status {};
            if (::fstatat(dir_fd_, registry_file_name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
                return true;  // deleted again meanwhile: the kept text goes in next round
            }
            *why = Failure::with_message("the registry was replaced by a file that cannot be read");
            return false;
        }
        kept_ = prune_registry_text(with_entries_of(made.text.view(), kept_), failed_, alive_);
        see(std::move(made), false);
        return true;
    }

    // What came out at `name` and could not be read goes back in place of
    // the kept text `placed`, unless the application wrote the registry
    // anew meanwhile: its file then stays.
    void put_back(const std::string& name, const UniqueFd& placed) {
        if (::renameat2(dir_fd_, name.c_str(), dir_fd_, registry_file_name, RENAME_EXCHANGE) != 0) {
            return;
        }
        struct stat out {};
        struct stat kept {};
        if (::fstatat(dir_fd_, name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(placed.get(), &kept) == 0 &&
            (out.st_dev != kept.st_dev || out.st_ino != kept.st_ino)) {
            // The application's newer file came out: it goes back, and the
            // file it replaced is gone, as its own rename would have left it.
            (void)::renameat2(dir_fd_, name.c_str(), dir_fd_, registry_file_name, RENAME_EXCHANGE);
        }
        scratch_.remove(name);
    }

    bool exchange(bool* settled, Failure* why) {
        std::string name;
        UniqueFd placed;
        struct stat status {};
        if (!scratch_.create(kept_, mode_, &name, &placed, why) || ::fstat(placed.get(), &status) != 0) {
            if (placed) {
                *why = Failure::os(errno);
                scratch_.remove(name);
            }
            // Deleting needs no new file (nor can it fail visibly).
            return kept_.empty() && take_away(settled, why);
        }
        if (::renameat2(dir_fd_, name.c_str(), dir_fd_, registry_file_name, RENAME_EXCHANGE) != 0) {
            const int error = errno;
            scratch_.remove(name);
            if (error == ENOENT) {
                held_.reset();  // the application deleted it: put the kept text in
                return true;
            }
            *why = Failure::os(error);
            return false;
        }
        if (!look_at(name, settled, why)) {
            put_back(name, placed);
            return false;
        }
        RegistryFile placed_file{{}, mode_, state_of(status), std::move(placed)};
        see(std::move(placed_file), true);
        // Nothing is kept: the registry was emptied in one step, so whoever
        // reads it meanwhile sees no less than an empty one; now it goes.
        return !*settled || !kept_.empty() || take_away(settled, why);
    }

    int dir_fd_;
    const std::vector<std::string_view>& failed_;
    const std::vector<std::string_view>& alive_;
    RegistryScratch& scratch_;
    std::string kept_;
    mode_t mode_ = 0;
    FileState expected_;
    bool expected_is_ours_ = false;  // `expected_` is a file this run made
    // Open on the file `expected_` describes while the registry is there.
    UniqueFd held_;
};

}  // namespace

// Steps: hold the prune lock and read what dead runs left, read the
// registry afresh, then prune in rounds; what dead runs left goes once it
// is in the registry.
PruneOutcome prune_in_rounds(int dir_fd, const std::vector<std::string_view>& failed,
                             const std::vector<std::string_view>& alive, Failure* why) {
    RegistryScratch scratch(dir_fd);
    const bool locked = scratch.begin(why);
    if (failed.empty() && (!locked || scratch.leftover_text().empty())) {
        return PruneOutcome::unread;  // nothing to prune, nothing left to take in
    }
    RegistryFile current;
    const RegistryState state = read_registry_file(dir_fd, &current);
    if (state != RegistryState::read && (state != RegistryState::absent || scratch.leftover_text().empty())) {
        return PruneOutcome::unread;
    }
    if (!locked) {
        return PruneOutcome::failed;
    }
    if (state == RegistryState::absent) {
        current.mode = scratch.leftover_mode();
    }
    const PruneOutcome outcome =
        RegistryPruning(dir_fd, failed, alive, &scratch).run(std::move(current), scratch.leftover_text(), why);
    if (outcome == PruneOutcome::rewritten || outcome == PruneOutcome::emptied) {
        scratch.remove_leftovers();
    }
    return outcome;
}

}  // namespace vantu::hook
