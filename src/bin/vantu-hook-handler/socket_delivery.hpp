#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "payload.hpp"

namespace vantu::hook {

// How long a hook socket may make no progress (no room in its queue, no byte
// accepted) before the delivery to it is given up, in seconds.
inline constexpr int delivery_silence_seconds = 5;

// The per-user runtime directory: the first absolute one of TMPDIR and TMP,
// else "/tmp", joined with "vantu-<real uid>". Read from the environment on
// every call.
std::string socket_dir();

enum class SendOutcome {
    delivered,
    failed,     // nobody (of ours) listens there: the target is stale
    timed_out,  // a listener is there but made no progress within the bound
    cut_off,    // a listener of ours took the connection, then it broke: alive
    short_of,   // this run ran short of descriptors or memory: nothing known
};

// What the deliveries of a round came to.
struct RoundTally {
    std::size_t delivered = 0;
    // The failed targets, in target order, and those that did not fail
    // (another spelling of a stale path may name a socket that answered):
    // both view the round's own target list.
    std::vector<std::string_view> stale;
    std::vector<std::string_view> alive;

    void add(std::string_view target, SendOutcome outcome);
};

// What the run does once a round has ended.
enum class AfterRound {
    run_ends,      // prunes through the directory's descriptor and ends
    runs_command,  // starts a command, which inherits the working directory
};

// Delivers the payload, one line feed and end of stream over a connection
// of its own to each target, all targets at once, and adds each outcome to
// the tally in target order. Each target's lines on standard error are
// printed once it and every target before it have ended, so they read as if
// the targets had been served one after the other. Targets named directly
// in the runtime directory `dir_path` are reached from inside the directory
// open at its checked descriptor `dir_fd`; the working directory is as
// before when this returns, unless `after` says the run ends and no target
// is a relative path.
void send_to_sockets(std::span<const std::string_view> targets, std::string_view dir_path, int dir_fd,
                     const Payload& payload, AfterRound after, RoundTally* tally);

// Reports a socket in a runtime directory that could not be opened, for the
// reason `why`, as a delivery reports one it cannot connect to, without
// connecting: a directory that appeared since was never checked.
SendOutcome report_unreachable(std::string_view path, const Failure& why);

}  // namespace vantu::hook
