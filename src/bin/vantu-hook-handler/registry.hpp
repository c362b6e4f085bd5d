#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/io.hpp"
#include "registry_file.hpp"

namespace vantu::hook {

// Entries of a registry text: its lines, trimmed, blank ones dropped, in order.
std::vector<std::string> parse_registry(std::string_view text);

// The registry text without the lines naming a stale path, in normalised
// form: trimmed lines, each ending in a line feed, blank lines dropped. A
// stale path that equals an `alive` one (another spelling of a socket that
// answered) removes only the lines spelled exactly like it. Sorts the lists
// once and looks each line up, so thousands of stale entries cost little.
std::string prune_registry_text(std::string_view text, const std::vector<std::string_view>& stale,
                                const std::vector<std::string_view>& alive = {});

// A registry's text and its entries, which view the text: a registry of
// thousands of entries is held once.
struct RegistryEntries {
    ReadBuffer text;
    std::vector<std::string_view> entries;
};

// Reads into `registry` (empty before) the target sockets listed in
// "active-hook-sockets" in the runtime directory open at `dir_fd`, in file
// order. Anything but `read` leaves none; `why` says why.
RegistryState read_registry(int dir_fd, RegistryEntries* registry, Failure* why);

// Rewrites the registry, freshly read, without the failed targets, or deletes
// it when nothing is left; `alive` are the targets of the round that did not
// fail. An entry the application adds meanwhile, by appending or by
// replacing the file, is kept. Reports the outcome on standard error.
void remove_stale_from_registry(int dir_fd, const std::vector<std::string_view>& failed,
                                const std::vector<std::string_view>& alive = {});

// After a round with no failure: when a prune was cut short (its lock file
// is there) and nobody is pruning now, takes into the registry the entries
// a killed run left in its temporary files, and removes them and the lock
// file. Prints nothing.
void take_in_what_dead_runs_left(int dir_fd);

}  // namespace vantu::hook
