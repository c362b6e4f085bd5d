#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/launcher_paths.hpp"

namespace vantu::cli {

// How long the application may make no progress: no room in its queue, no
// byte of the request accepted, no byte of the answer sent.
inline constexpr int answer_silence_seconds = 5;

// How long the whole exchange may last (connect, request and answer), however
// little by little the application makes progress.
inline constexpr int exchange_seconds = 10;

// One line of JSON asking the application for a new session. Provider and
// model are members only when given, empty ones included.
std::string build_request(std::string_view path_text, const std::optional<std::string>& provider,
                          const std::optional<std::string>& model);

// The command socket's place, shared with the hook forwarder's doctor.
using vantu::cli_runtime_dir;
using vantu::command_socket_name;
using vantu::command_socket_path;

// Offers the request to a running application and waits for it to close the
// connection, for 5 s of silence, or for the end of the exchange, 10 s after
// the connect began. False when nobody took the request: a runtime directory
// that is not private (said on standard error), no connection (a full queue
// included, after 5 s), a peer run by another user, or a write that failed or
// did not end in time. A request written whole counts as taken, whatever the
// answer does. The socket `socket_name` is reached through the runtime
// directory as checked.
bool deliver_request(const std::string& runtime_dir, std::string_view socket_name, std::string_view request);

}  // namespace vantu::cli
