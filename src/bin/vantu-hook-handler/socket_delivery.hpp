#pragma once

#include <string>
#include <string_view>

#include "payload.hpp"

namespace vantu::hook {

// Bound on the connect and on every write to a hook socket, in seconds.
inline constexpr int delivery_timeout_seconds = 5;

// The per-user runtime directory: TMPDIR, else TMP, else "/tmp", joined with
// "vantu-<real uid>". Read from the environment on every call.
std::string socket_dir();

// One connection to the socket at `path` carrying the payload, one line feed
// and end of stream. Reports progress and failures on standard error; true
// when the payload and the line feed were both written.
bool send_to_socket(std::string_view path, const Payload& payload);

}  // namespace vantu::hook
