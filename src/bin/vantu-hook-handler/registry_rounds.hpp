#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"

namespace vantu::hook {

enum class PruneOutcome {
    unread,     // no registry this run would read: nothing changed
    rewritten,  // the registry holds what was kept
    emptied,    // nothing was kept: the registry is gone
    failed,     // `why` says why; the registry is whole, perhaps unpruned
};

// Prunes the registry in the runtime directory open at `dir_fd` of the
// failed targets (`alive`: those of the round that did not fail), in rounds
// that end once the application has left it alone between two steps. An
// entry the application adds meanwhile, by appending or by replacing the
// file, is kept, and no entry is listed more often than in the files read.
// With no failed target, only what dead runs left is taken in, if anything.
PruneOutcome prune_in_rounds(int dir_fd, const std::vector<std::string_view>& failed,
                             const std::vector<std::string_view>& alive, Failure* why);

}  // namespace vantu::hook
