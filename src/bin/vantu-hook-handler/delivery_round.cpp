#include "delivery_round.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "common/decimal.hpp"
#include "common/path.hpp"
#include "common/runtime_dir.hpp"
#include "common/shown_text.hpp"
#include "common/unique_fd.hpp"
#include "diagnostics.hpp"
#include "registry.hpp"
#include "registry_prune.hpp"
#include "socket_delivery.hpp"

namespace vantu::hook {
namespace {

// Moves the targets that failed to the front of the list, in target order:
// the registry's, in which the prune matches the lines fastest (any order
// prunes the same). The others, which answered or may have, follow in any
// order. Done in place, by swaps.
void gather_failed_first(std::vector<std::string_view>& targets, const RoundTally& tally) {
    std::size_t failed = 0;
    for (std::size_t target = 0; failed < tally.failed; ++target) {
        if (tally.outcomes[target] == SendOutcome::failed) {
            std::swap(targets[failed++], targets[target]);
        }
    }
}

// Prunes the targets that failed, the first `tally.failed` of the list. After
// a round with none, takes in what a prune cut short left.
void update_registry(int dir_fd, std::vector<std::string_view>& targets, const RoundTally& tally,
                     bool registry_read) {
    if (tally.failed == 0) {
        if (dir_fd >= 0) {
            take_in_what_dead_runs_left(dir_fd);
        }
        return;
    }
    const std::vector<std::string_view> alive(targets.begin() + static_cast<std::ptrdiff_t>(tally.failed),
                                              targets.end());
    targets.resize(tally.failed);
    prune_registry(dir_fd, targets, alive, registry_read);
}

}  // namespace

void run_delivery_round(const Payload& payload, RoundReport report) {
    // Anyone may create the directory in a shared /tmp before the desktop
    // application does; its registry could then send events anywhere.
    const std::string dir_path = hook_runtime_dir_path();
    UniqueFd dir;
    Failure dir_failure;
    const RuntimeDirState state = open_runtime_dir(dir_path, &dir, &dir_failure);
    if (state == RuntimeDirState::not_private) {
        print_diagnostic("runtime directory ", ShownValue(dir_path), " is not private (", dir_failure.text(),
                         "), nothing sent");
        return;
    }
    // A directory that is missing or cannot be opened has no registry to
    // read, and its legacy socket is reported unreachable for that reason.
    RegistryEntries registry;
    Failure registry_failure;
    // Anyone who could ever write the registry could have added their own
    // socket to it, and may still hold a way in.
    const RegistryState registry_state = read_registry(dir.get(), &registry, &registry_failure);
    if (registry_state == RegistryState::not_private) {
        print_diagnostic("registry ", ShownValue(join_path(dir_path, registry_file_name)), " is not private (",
                         registry_failure.text(), "), nothing sent");
        return;
    }
    std::vector<std::string_view>& targets = registry.entries;
    std::string legacy;
    if (targets.empty()) {
        if (report == RoundReport::full) {
            print_diagnostic("registry empty or absent, falling back to legacy hooks.sock");
        }
        legacy = join_path(dir_path, legacy_socket_name);
        targets.push_back(legacy);
    }
    const std::size_t target_count = targets.size();
    RoundTally tally;
    if (state == RuntimeDirState::private_dir) {
        // Status-line mode starts the user's command after its round.
        const AfterRound after = report == RoundReport::full ? AfterRound::run_ends : AfterRound::runs_command;
        send_to_sockets(targets, dir_path, &dir, payload, after, &tally);
    } else {
        for (std::size_t target = 0; target < target_count; ++target) {
            tally.add(report_unreachable(targets[target], dir_failure));
        }
    }
    gather_failed_first(targets, tally);
    update_registry(dir.get(), targets, tally, registry_state == RegistryState::usable);
    if (report == RoundReport::full) {
        print_diagnostic("done, delivered to ", to_decimal(tally.delivered), "/", to_decimal(target_count),
                         " socket(s)");
    }
}

}  // namespace vantu::hook
