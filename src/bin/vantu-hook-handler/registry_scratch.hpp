#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/unique_fd.hpp"

namespace vantu::hook {

// The temporary files a run keeps beside the registry while it prunes it,
// named "active-hook-sockets.tmp-PID-N". Hook runs prune one at a time,
// each holding a lock on "active-hook-sockets.lock" (the application never
// takes it) from before its first temporary file to after its last; a run
// that finds it held does not prune. The kernel drops the lock when a run
// ends, however it ends, so whoever holds it knows every temporary file
// there to be left by a run that is gone: no process id is looked up, and
// runs in other PID namespaces or without /proc tell the same. Everything
// goes through the checked runtime directory.
class RegistryScratch {
public:
    explicit RegistryScratch(int dir_fd) : dir_fd_(dir_fd) {}
    // Gives the lock up, and its file with it.
    ~RegistryScratch();
    RegistryScratch(const RegistryScratch&) = delete;
    RegistryScratch& operator=(const RegistryScratch&) = delete;

    // Takes the lock, without waiting for another run's prune, and reads
    // the temporary files of runs that are gone. False, with `why`, when
    // the lock cannot be had.
    bool begin(Failure* why);

    // Whether the lock file is there: a run is pruning, or one was killed
    // or stopped in the middle, perhaps leaving temporary files behind.
    static bool lock_file_exists(int dir_fd);

    // The entries of the temporary files runs that are gone left, one per
    // line, and the mode of the first of them; to be taken into the
    // registry before remove_leftovers() removes the files.
    std::string_view leftover_text() const { return leftover_text_; }
    mode_t leftover_mode() const { return leftover_mode_; }
    void remove_leftovers();

    // A name that no file of this run has had.
    std::string next_name();

    // A new private file at a fresh name holding `text`, then given `mode`
    // and closed for writing; `held` is left open on it, read-only, so that
    // its identity holds while the run compares it.
    bool create(std::string_view text, mode_t mode, std::string* name, UniqueFd* held, Failure* why);

    void remove(const std::string& name) const;

private:
    int dir_fd_;
    UniqueFd lock_;
    std::string leftover_text_;
    mode_t leftover_mode_ = 0600;
    std::vector<std::string> leftovers_;
    std::string owner_;  // this run's process id, for distinct names
    unsigned long long created_ = 0;
};

}  // namespace vantu::hook
