#include "delivery_round.hpp"

#include <string>
#include <vector>

#include "common/decimal.hpp"
#include "common/path.hpp"
#include "diagnostics.hpp"
#include "registry.hpp"
#include "socket_delivery.hpp"

namespace vantu::hook {

void run_delivery_round(const Payload& payload, RoundReport report) {
    std::vector<std::string> targets = read_registry();
    if (targets.empty()) {
        if (report == RoundReport::full) {
            print_diagnostic({"registry empty or absent, falling back to legacy hooks.sock"});
        }
        targets.push_back(join_path(socket_dir(), "hooks.sock"));
    }
    std::size_t delivered = 0;
    std::vector<std::string> failed;
    for (const std::string& target : targets) {
        if (send_to_socket(target, payload)) {
            ++delivered;
        } else {
            failed.push_back(target);
        }
    }
    if (!failed.empty()) {
        remove_stale_from_registry(failed);
    }
    if (report == RoundReport::full) {
        print_diagnostic(
            {"done, delivered to ", to_decimal(delivered), "/", to_decimal(targets.size()), " socket(s)"});
    }
}

}  // namespace vantu::hook
