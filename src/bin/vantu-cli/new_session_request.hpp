#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantu::cli {

// How long a write may block, and how long the answer may stay silent.
inline constexpr int answer_timeout_seconds = 5;

// One line of JSON asking the application for a new session. Provider and
// model are members only when given, empty ones included.
std::string build_request(std::string_view path_text, const std::optional<std::string>& provider,
                          const std::optional<std::string>& model);

// "<base>/vantu-<uid>/cli-<port or prod>.sock", where the base is TMPDIR when
// it is usable (even empty), else "/tmp", and an empty port counts as none.
std::string command_socket_path(std::optional<std::string_view> dev_port, std::optional<std::string_view> tmpdir,
                                unsigned uid);

// Offers the request to a running application and waits for it to close the
// connection, or for 5 s of silence. False when nobody took the request: no
// connection, a peer run by another user, or a failed write.
bool deliver_request(std::string_view socket_path, std::string_view request);

}  // namespace vantu::cli
