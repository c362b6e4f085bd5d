#pragma once

#include <string_view>
#include <vector>

namespace vantu::hook {

// Rewrites the registry without the `failed` targets of a round (`alive`:
// those that answered), or deletes it when nothing is left, keeping every
// entry the application adds meanwhile. Reports the outcome on standard
// error.
void prune_registry(int dir_fd, const std::vector<std::string_view>& failed,
                    const std::vector<std::string_view>& alive);

// After a round with no failed target: when a prune was cut short (its lock
// file is there), takes into the registry what the killed run left.
// Prints nothing.
void take_in_what_dead_runs_left(int dir_fd);

}  // namespace vantu::hook
