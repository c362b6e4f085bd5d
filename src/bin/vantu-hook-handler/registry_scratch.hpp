#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/unique_fd.hpp"

namespace vantu::hook {

// The temporary files a run keeps beside the registry while it prunes it,
// named "active-hook-sockets.tmp-PID-N". Hook runs prune one at a time,
// each holding a lock on "active-hook-sockets.lock" (the application never
// takes it; the file is there only while a run prunes, or after one was
// killed) from before its first temporary file to after its last. The
// kernel drops the lock when a run ends, however it ends, so whoever holds
// it knows every temporary file there to be left by a run that is gone: no
// process id is looked up, and runs in other PID namespaces or without
// /proc tell the same. Everything goes through the checked runtime directory.
class RegistryScratch {
public:
    explicit RegistryScratch(int dir_fd) : dir_fd_(dir_fd) {}
    // Gives the lock up, and its file with it.
    ~RegistryScratch();
    RegistryScratch(const RegistryScratch&) = delete;
    RegistryScratch& operator=(const RegistryScratch&) = delete;

    // Takes the lock, waiting a bounded time for another run's prune, and
    // removes the temporary files of runs that are gone. False, with `why`,
    // when the lock cannot be had.
    bool begin(Failure* why);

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
    std::string owner_;  // this run's process id, for distinct names
    unsigned long long created_ = 0;
};

}  // namespace vantu::hook
