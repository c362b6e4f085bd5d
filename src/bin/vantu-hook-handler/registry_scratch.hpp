#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/unique_fd.hpp"

namespace vantu::hook {

// The temporary files a run keeps beside the registry while it replaces it,
// named "active-hook-sockets.tmp-PID-START-N": the run's process id, its
// start time (clock ticks since boot) and a count. A process with that id and
// that start time is the run itself, so a file whose run is no longer
// there was left by a run killed outright and can go, while a run still
// going, or a later process that reuses a dead run's id, is never taken for
// its owner. Everything goes through the checked runtime directory.
class RegistryScratch {
public:
    explicit RegistryScratch(int dir_fd) : dir_fd_(dir_fd) {}

    // Learns this run's name part and removes the files of runs that are
    // gone. False when this run's start time cannot be read (no /proc): its
    // files could not be told from a dead run's, so it makes none.
    bool begin(Failure* why);

    // A name that no file of this run has had.
    std::string next_name();

    // A new private file at a fresh name holding `text`, then given `mode`;
    // `file` is left open on it for writing.
    bool create(std::string_view text, mode_t mode, std::string* name, UniqueFd* file, Failure* why);

    void remove(const std::string& name) const;

private:
    int dir_fd_;
    std::string owner_;  // "PID-START", empty when unknown
    unsigned long long created_ = 0;
};

}  // namespace vantu::hook
