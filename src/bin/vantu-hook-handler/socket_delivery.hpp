#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/unique_fd.hpp"
#include "payload.hpp"

namespace vantu::hook {

// How long a hook socket may make no progress (no room in its queue, no byte
// accepted) before the delivery to it is given up, in seconds.
inline constexpr int delivery_silence_seconds = 5;

// How long a round may last, from its start to the last target's end, in
// seconds: a socket still being connected to or written then is given up as
// one that fell silent, however steadily it was taking bytes.
inline constexpr int delivery_round_seconds = 10;

enum class SendOutcome : unsigned char {
    delivered,
    failed,     // nobody (of ours) listens there: pruned
    timed_out,  // a listener is there but made no progress within the bound
    cut_off,    // a listener of ours took the connection, then it broke: alive
    short_of,   // this run ran short of descriptors or memory: nothing known
};

// What the deliveries of a round came to.
struct RoundTally {
    std::size_t delivered = 0;
    std::size_t failed = 0;
    // Each target's outcome, in target order.
    std::vector<SendOutcome> outcomes;

    // Counts the outcome of the next target.
    void add(SendOutcome outcome);
};

// What the run does once a round has ended.
enum class AfterRound {
    run_ends,      // prunes through the directory's descriptor and ends
    runs_command,  // starts a command, which inherits the working directory
};

// Delivers the payload, one line feed and end of stream over a connection
// of its own to each target, all targets at once and all within
// delivery_round_seconds, and adds each outcome to the tally in target
// order. Each target's lines on standard error are printed once it and
// every target before it have ended, so they read as if the targets had
// been served one after the other. Targets named directly
// in the runtime directory `dir_path` are reached by their names from
// inside the checked directory open at `dir`, relative targets from the
// working directory the run started in. `dir` is open on the checked
// directory when this returns, unless it could not be opened again; the
// working directory is as before, unless `after` says the run ends.
void send_to_sockets(std::span<const std::string_view> targets, std::string_view dir_path, UniqueFd* dir,
                     const Payload& payload, AfterRound after, RoundTally* tally);

// Reports a socket in a runtime directory that could not be opened, for the
// reason `why`, as a delivery reports one it cannot connect to, without
// connecting: a directory that appeared since was never checked.
SendOutcome report_unreachable(std::string_view path, const Failure& why);

}  // namespace vantu::hook
