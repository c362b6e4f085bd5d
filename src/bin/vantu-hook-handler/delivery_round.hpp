#pragma once

#include "payload.hpp"

namespace vantu::hook {

enum class RoundReport {
    full,   // hook mode: fallback line and summary line
    quiet,  // status-line mode: neither
};

// Sends the payload to every registered socket, or to the legacy hooks.sock
// when the registry lists none, then prunes the sockets that failed (not
// those whose listener is alive but made no progress in time or broke off).
// Serves all targets at once. Sends nothing when the runtime directory could
// have been filled by another user.
void run_delivery_round(const Payload& payload, RoundReport report);

}  // namespace vantu::hook
