#pragma once

#include <string>
#include <string_view>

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
    failed,     // nobody (of ours) listens there, or the connection broke
    timed_out,  // a listener is there but made no progress within the bound
};

// One connection to the socket at `path` carrying the payload, one line feed
// and end of stream. Reports progress and failures on standard error.
SendOutcome send_to_socket(std::string_view path, const Payload& payload);

// Reports a socket in a runtime directory that could not be opened, for the
// reason `why`, as send_to_socket reports one it cannot connect to, without
// connecting: a directory that appeared since was never checked.
SendOutcome report_unreachable(std::string_view path, const Failure& why);

}  // namespace vantu::hook
