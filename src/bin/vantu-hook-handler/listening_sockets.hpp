#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::hook {

// The paths of the listening Unix-domain stream sockets in a kernel socket
// table in the format of /proc/net/unix, in table order. Abstract sockets
// (shown with a leading "@") have no path and are left out.
std::vector<std::string> parse_listening_sockets(std::string_view table);

// The listening socket paths the kernel lists for this network namespace,
// read from /proc/net/unix without connecting to anything; nothing when the
// table cannot be read.
std::optional<std::vector<std::string>> listening_sockets();

// Whether `path` names one of the listening paths, compared component by
// component; a relative path is also tried against the working directory.
bool is_listening(const std::vector<std::string>& listening, std::string_view path);

}  // namespace vantu::hook
