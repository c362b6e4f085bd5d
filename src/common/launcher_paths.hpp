#pragma once

// Where vantu-cli looks for the application: its command socket and its
// executable. The hook forwarder's doctor reports the same places.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/trusted_path.hpp"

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

// A candidate passed over because someone besides the user or root could
// change what it leads to; `faults` says where and why.
struct SkippedCandidate {
    std::string candidate;
    std::vector<UntrustedPath> faults;
};

// The first candidate that names anything at all, following links, and
// leads only through what nobody but `uid` or root can change
// (is_trusted_path, up to `home`): the application runs as this user. A
// directory or a file that cannot be run still counts: the search ends
// there. A candidate that exists but fails the walk is passed over as if
// absent, and goes to `skipped` when not null.
std::optional<std::string> find_executable(std::span<const std::string> candidates,
                                           std::optional<std::string_view> home, uid_t uid,
                                           std::vector<SkippedCandidate>* skipped);

}  // namespace vantu
