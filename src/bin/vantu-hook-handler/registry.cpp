#include "registry.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "common/decimal.hpp"
#include "common/failure.hpp"
#include "common/path.hpp"
#include "deferred_signals.hpp"
#include "diagnostics.hpp"
#include "registry_file.hpp"
#include "registry_rounds.hpp"

namespace vantu::hook {

std::vector<std::string> parse_registry(std::string_view text) {
    std::vector<std::string> entries;
    for_each_entry(text, [&](std::string_view line) { entries.emplace_back(line); });
    return entries;
}

namespace {

// Orders paths by their components, so that paths `same_path` holds for are
// equivalent; nothing is copied.
bool components_before(std::string_view a, std::string_view b) {
    PathComponents left(a);
    PathComponents right(b);
    for (;;) {
        const std::string_view l = left.next();
        const std::string_view r = right.next();
        if (l.empty() || r.empty()) {
            return l.empty() && !r.empty();
        }
        if (l != r) {
            return l < r;
        }
    }
}

}  // namespace

std::string prune_registry_text(std::string_view text, const std::vector<std::string>& stale,
                                const std::vector<std::string_view>& alive) {
    // Sorted views of the lists, looked up by components: a registry of
    // thousands of stale entries is pruned without a copy of any path.
    std::vector<std::string_view> alive_paths(alive.begin(), alive.end());
    std::sort(alive_paths.begin(), alive_paths.end(), components_before);
    std::vector<std::string_view> stale_paths(stale.begin(), stale.end());
    std::sort(stale_paths.begin(), stale_paths.end(), [](std::string_view a, std::string_view b) {
        return components_before(a, b) || (!components_before(b, a) && a < b);
    });
    std::string kept;
    kept.reserve(text.size());
    for_each_entry(text, [&](std::string_view line) {
        const auto [first, last] = std::equal_range(stale_paths.begin(), stale_paths.end(), line, components_before);
        bool is_stale = first != last;
        // A stale path that another spelling shows alive is only removed as
        // spelled: the same socket is still listening.
        if (is_stale && std::binary_search(alive_paths.begin(), alive_paths.end(), line, components_before)) {
            is_stale = std::binary_search(first, last, line);
        }
        if (!is_stale) {
            kept.append(line);
            kept.push_back('\n');
        }
    });
    return kept;
}

std::vector<std::string> read_registry(int dir_fd) {
    try {
        const std::optional<RegistryFile> registry = read_registry_file(dir_fd);
        return registry ? parse_registry(registry->text) : std::vector<std::string>{};
    } catch (const std::bad_alloc&) {
        // A registry too large to hold counts as unreadable.
        return {};
    }
}

RegistryState inspect_registry(int dir_fd, std::vector<std::string>* entries, Failure* why) {
    try {
        const std::optional<RegistryFile> registry = read_registry_file(dir_fd, why);
        if (!registry) {
            return why->os_error == ENOENT ? RegistryState::absent : RegistryState::unusable;
        }
        *entries = parse_registry(registry->text);
        return RegistryState::read;
    } catch (const std::bad_alloc&) {
        *why = Failure::os(ENOMEM);
        return RegistryState::unusable;
    }
}

void remove_stale_from_registry(int dir_fd, const std::vector<std::string>& failed,
                                const std::vector<std::string_view>& alive) {
    // From the first temporary file to the last, a signal to stop waits.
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
