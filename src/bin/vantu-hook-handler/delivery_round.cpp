#include "delivery_round.hpp"

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/decimal.hpp"
#include "common/path.hpp"
#include "common/runtime_dir.hpp"
#include "common/unique_fd.hpp"
#include "diagnostics.hpp"
#include "registry.hpp"
#include "registry_prune.hpp"
#include "socket_delivery.hpp"

namespace vantu::hook {

void run_delivery_round(const Payload& payload, RoundReport report) {
    // Anyone may create the directory in a shared /tmp before the desktop
    // application does; its registry could then send events anywhere.
    const std::string dir_path = socket_dir();
    UniqueFd dir;
    Failure dir_failure;
    const RuntimeDirState state = open_runtime_dir(dir_path, &dir, &dir_failure);
    if (state == RuntimeDirState::not_private) {
        print_diagnostic("runtime directory ", dir_path, " is not private (", dir_failure.text(), "), nothing sent");
        return;
    }
    // A directory that is missing or cannot be opened has no registry to
    // read, and its legacy socket is reported unreachable for that reason.
    RegistryEntries registry;
    Failure registry_failure;
    // Anyone who can reach a registry they can write could add their own
    // socket to it.
    if (read_registry(dir.get(), &registry, &registry_failure) == RegistryState::not_private) {
        print_diagnostic("registry ", join_path(dir_path, registry_file_name), " is not private (",
                         registry_failure.text(), "), nothing sent");
        return;
    }
    std::vector<std::string_view>& targets = registry.entries;
    std::string legacy;
    if (targets.empty()) {
        if (report == RoundReport::full) {
            print_diagnostic("registry empty or absent, falling back to legacy hooks.sock");
        }
        legacy = join_path(dir_path, "hooks.sock");
        targets.push_back(legacy);
    }
    RoundTally tally;
    try {
        // Every target of a large registry may have failed: room for them all
        // at once instead of copies as the list doubles.
        tally.stale.reserve(targets.size());
    } catch (const std::bad_alloc&) {
    }
    if (state == RuntimeDirState::private_dir) {
        // Status-line mode starts the user's command after its round.
        const AfterRound after = report == RoundReport::full ? AfterRound::run_ends : AfterRound::runs_command;
        send_to_sockets(targets, dir_path, dir.get(), payload, after, &tally);
    } else {
        for (const std::string_view target : targets) {
            tally.add(target, report_unreachable(target, dir_failure));
        }
    }
    if (!tally.stale.empty()) {
        prune_registry(dir.get(), tally.stale, tally.alive);
    } else if (dir) {
        take_in_what_dead_runs_left(dir.get());
    }
    if (report == RoundReport::full) {
        print_diagnostic("done, delivered to ", to_decimal(tally.delivered), "/", to_decimal(targets.size()),
                         " socket(s)");
    }
}

}  // namespace vantu::hook
