#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/trust.hpp"

namespace vantu::hook {

// Whether a prune may lock the file at the lock's name that `status`
// describes: a regular file that only this user (or root) can write. `why`
// says why not, and `fault`, when not null, which rule of trust it broke.
bool prune_lock_usable(const struct stat& status, Failure* why, PrivacyFault* fault = nullptr);

// The names of the prunes' temporary files in the runtime directory open at
// `dir_fd`, in directory order.
std::vector<std::string> temporary_file_names(int dir_fd);

// Rewrites the registry without the `failed` targets of a round (`alive`:
// those that answered), or deletes it when nothing is left, keeping every
// entry the application adds meanwhile. Reports the outcome on standard
// error; when another run holds the lock, only if the round read a registry
// (`registry_read`).
void prune_registry(int dir_fd, const std::vector<std::string_view>& failed,
                    const std::vector<std::string_view>& alive, bool registry_read);

// After a round with no failed target: when a prune was cut short (its lock
// file is there), takes into the registry what the killed run left.
// Prints nothing.
void take_in_what_dead_runs_left(int dir_fd);

}  // namespace vantu::hook
