#include "registry.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "common/decimal.hpp"
#include "common/failure.hpp"
#include "common/path.hpp"
#include "deferred_signals.hpp"
#include "diagnostics.hpp"
#include "registry_file.hpp"
#include "registry_rounds.hpp"
#include "registry_scratch.hpp"

namespace vantu::hook {

std::vector<std::string> parse_registry(std::string_view text) {
    std::vector<std::string> entries;
    for_each_entry(text, [&](std::string_view line) { entries.emplace_back(line); });
    return entries;
}

namespace {

// A path and whether it is spelled the way PathComponents reads it: no
// empty or "." component after the first, no trailing separator.
struct Spelling {
    std::string_view path;
    bool plain = false;
};

Spelling spelling_of(std::string_view path) {
    const std::size_t size = path.size();
    if (size == 0) {
        return {path, false};
    }
    for (std::size_t at = 0; at < size; ++at) {
        if (path[at] != '/') {
            continue;
        }
        // What follows a separator: nothing (a trailing one, unless it is the
        // root), another separator, or a "." component.
        const std::size_t next = at + 1;
        if ((next == size && size > 1) || (next < size && path[next] == '/') ||
            (next < size && path[next] == '.' && (next + 1 == size || path[next + 1] == '/'))) {
            return {path, false};
        }
    }
    return {path, true};
}

// How many leading bytes two paths share, compared a word at a time: paths
// in one runtime directory share most of theirs.
std::size_t shared_prefix(std::string_view a, std::string_view b) {
    const std::size_t size = std::min(a.size(), b.size());
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= size; at += sizeof(std::uint64_t)) {
        std::uint64_t left = 0;
        std::uint64_t right = 0;
        std::memcpy(&left, a.data() + at, sizeof left);
        std::memcpy(&right, b.data() + at, sizeof right);
        if (left != right) {
            break;
        }
    }
    while (at < size && a[at] == b[at]) {
        ++at;
    }
    return at;
}

// The order of compare_paths. Two plain spellings get it
// from their first differing byte, a separator after the first byte ranking
// below any other byte (it ends a component the other one continues): a
// large registry sorts without a walk through each path's components.
int spelled_order(const Spelling& a, const Spelling& b) {
    if (!a.plain || !b.plain) {
        return compare_paths(a.path, b.path);
    }
    const std::size_t at = shared_prefix(a.path, b.path);
    if (at == a.path.size() || at == b.path.size()) {
        return a.path.size() < b.path.size() ? -1 : a.path.size() > b.path.size() ? 1 : 0;
    }
    const auto rank = [at](char c) -> unsigned {
        return at != 0 && c == '/' ? 0U : static_cast<unsigned char>(c) + 1U;
    };
    return rank(a.path[at]) < rank(b.path[at]) ? -1 : 1;
}

bool spelled_before(const Spelling& a, const Spelling& b) { return spelled_order(a, b) < 0; }

std::vector<Spelling> sorted_spellings(const std::vector<std::string_view>& paths, bool spellings_apart) {
    std::vector<Spelling> sorted;
    sorted.reserve(paths.size());
    for (const std::string_view path : paths) {
        sorted.push_back(spelling_of(path));
    }
    std::sort(sorted.begin(), sorted.end(), [spellings_apart](const Spelling& a, const Spelling& b) {
        const int order = spelled_order(a, b);
        return order < 0 || (spellings_apart && order == 0 && a.path < b.path);
    });
    return sorted;
}

}  // namespace

std::string prune_registry_text(std::string_view text, const std::vector<std::string_view>& stale,
                                const std::vector<std::string_view>& alive) {
    // Sorted views of the lists, looked up by components: a registry of
    // thousands of stale entries is pruned without a copy of any path.
    const std::vector<Spelling> alive_paths = sorted_spellings(alive, false);
    const std::vector<Spelling> stale_paths = sorted_spellings(stale, true);
    std::string kept;
    kept.reserve(text.size());
    for_each_entry(text, [&](std::string_view entry) {
        const Spelling line = spelling_of(entry);
        // The stale spellings of this path, found with one search: there
        // are seldom more than one.
        const auto first = std::lower_bound(stale_paths.begin(), stale_paths.end(), line, spelled_before);
        const auto last = std::find_if(first, stale_paths.end(),
                                       [&](const Spelling& path) { return spelled_order(path, line) != 0; });
        bool is_stale = first != last;
        // A stale path that another spelling shows alive is only removed as
        // spelled: the same socket is still listening.
        if (is_stale && std::binary_search(alive_paths.begin(), alive_paths.end(), line, spelled_before)) {
            is_stale = std::binary_search(first, last, line,
                                          [](const Spelling& a, const Spelling& b) { return a.path < b.path; });
        }
        if (!is_stale) {
            kept.append(entry);
            kept.push_back('\n');
        }
    });
    return kept;
}

RegistryState read_registry(int dir_fd, RegistryEntries* registry, Failure* why) {
    try {
        RegistryFile file;
        const RegistryState state = read_registry_file(dir_fd, &file, why);
        if (state != RegistryState::read) {
            return state;
        }
        registry->text = std::move(file.text);
        // One entry per line at most: the list is sized once, not doubled.
        const std::string_view text = registry->text.view();
        registry->entries.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
        for_each_entry(text, [&](std::string_view line) { registry->entries.push_back(line); });
        return RegistryState::read;
    } catch (const std::bad_alloc&) {
        // A registry too large to hold counts as unreadable.
        registry->entries.clear();
        *why = Failure::os(ENOMEM);
        return RegistryState::unusable;
    }
}

void take_in_what_dead_runs_left(int dir_fd) {
    if (!RegistryScratch::lock_file_exists(dir_fd)) {
        return;
    }
    const DeferredTermination deferred;
    Failure why;
    try {
        (void)prune_in_rounds(dir_fd, {}, {}, &why);
    } catch (const std::bad_alloc&) {
        // Left for a later run: the files stay.
    }
}

void remove_stale_from_registry(int dir_fd, const std::vector<std::string_view>& failed,
                                const std::vector<std::string_view>& alive) {
    // For the whole prune, a signal to stop waits: the lock file and every temporary
    // file are then gone before the run ends.
    const DeferredTermination deferred;
    PruneOutcome outcome = PruneOutcome::failed;
    Failure why;
    try {
        outcome = prune_in_rounds(dir_fd, failed, alive, &why);
    } catch (const std::bad_alloc&) {
        // As for a registry that cannot be read: nothing is reported. Each
        // round leaves the registry whole, though perhaps unpruned.
        return;
    }
    switch (outcome) {
        case PruneOutcome::unread: break;
        case PruneOutcome::emptied: print_diagnostic("registry now empty, removed file"); break;
        case PruneOutcome::failed: print_diagnostic("failed to update registry: ", why.text()); break;
        case PruneOutcome::rewritten:
            print_diagnostic("removed ", to_decimal(failed.size()), " stale socket(s) from registry");
            break;
    }
}

}  // namespace vantu::hook
