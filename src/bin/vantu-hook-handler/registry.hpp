#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantu::hook {

// The registry file: the runtime directory joined with "active-hook-sockets".
std::string registry_path();

// Entries of a registry text: its lines, trimmed, blank ones dropped, in order.
std::vector<std::string> parse_registry(std::string_view text);

// Whether two paths have the same components: repeated and trailing
// separators and "." after the first component make no difference; ".." and
// symbolic links are not resolved.
bool same_path(std::string_view a, std::string_view b);

// The registry text without the lines naming a stale path, in normalised
// form: trimmed lines, each ending in a line feed, blank lines dropped.
std::string prune_registry_text(std::string_view text, const std::vector<std::string>& stale);

// Target sockets listed in the registry, in file order; empty when the file
// is missing, unreadable, not UTF-8 or holds no entry.
std::vector<std::string> read_registry();

// Rewrites the registry, freshly read, without the failed targets, or deletes
// it when nothing is left. Reports the outcome on standard error.
void remove_stale_from_registry(const std::vector<std::string>& failed);

}  // namespace vantu::hook
