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
#include "socket_delivery.hpp"

namespace vantu::hook {
namespace {

// Short of memory, a dead target stays listed until a later run prunes it;
// the round itself goes on.
void note_stale(std::vector<std::string>& stale, const std::string& target) {
    try {
        stale.push_back(target);
    } catch (const std::bad_alloc&) {
    }
}

// Short of memory, an alive target goes unnoted; at worst all spellings of
// its path are pruned if another one failed.
void note_alive(std::vector<std::string_view>& alive, const std::string& target) {
    try {
        alive.push_back(target);
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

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
    std::vector<std::string> targets = read_registry(dir.get());
    if (targets.empty()) {
        if (report == RoundReport::full) {
            print_diagnostic("registry empty or absent, falling back to legacy hooks.sock");
        }
        targets.push_back(join_path(dir_path, "hooks.sock"));
    }
    std::size_t delivered = 0;
    std::vector<std::string> stale;
    // Another spelling of a stale path may name a socket that answered.
    std::vector<std::string_view> alive;
    for (const std::string& target : targets) {
        const SendOutcome outcome = state == RuntimeDirState::private_dir ? send_to_socket(target, payload)
                                                                          : report_unreachable(target, dir_failure);
        switch (outcome) {
            case SendOutcome::delivered: ++delivered; break;
            case SendOutcome::failed: note_stale(stale, target); break;
            // Its listener is alive, only slow: it stays registered.
            case SendOutcome::timed_out: break;
        }
        if (outcome != SendOutcome::failed) {
            note_alive(alive, target);
        }
    }
    if (!stale.empty()) {
        remove_stale_from_registry(dir.get(), stale, alive);
    }
    if (report == RoundReport::full) {
        print_diagnostic("done, delivered to ", to_decimal(delivered), "/", to_decimal(targets.size()), " socket(s)");
    }
}

}  // namespace vantu::hook
