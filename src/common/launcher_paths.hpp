#pragma once

// Where vantu-cli looks for the application: its command socket and its
// executable. The hook forwarder's doctor reports the same places.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantu {

// "<base>/vantu-<uid>", where the base is TMPDIR when it is an absolute
// path, else "/tmp".
std::string cli_runtime_dir(std::optional<std::string_view> tmpdir, uid_t uid);

// "cli-<port or prod>.sock"; an empty port counts as none.
std::string command_socket_name(std::optional<std::string_view> dev_port);

// "<runtime dir>/<command socket name>".
std::string command_socket_path(std::optional<std::string_view> dev_port, std::optional<std::string_view> tmpdir,
                                uid_t uid);

// Where the application may be installed, in the order they are tried; the
// one below the home directory only when HOME is an absolute path.
std::vector<std::string> executable_candidates(std::optional<std::string_view> home);

// The first candidate that names anything at all, following links. A
// directory or a file that cannot be run still counts: the search ends there.
std::optional<std::string> find_executable(std::span<const std::string> candidates);

}  // namespace vantu
