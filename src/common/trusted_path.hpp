#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/trust.hpp"

namespace vantu {

// A file or folder on the way to a file that someone besides this user (or
// root) could change, and why.
struct UntrustedPath {
    std::string path;
    // The rule it broke; none when it could not be looked at, and then `why`
    // holds the system error.
    PrivacyFault fault = PrivacyFault::none;
    Failure why;
};

// "PATH is writable by other users", or "PATH: <system error>".
std::string untrusted_path_text(const UntrustedPath& untrusted);

// Whether a folder keeps the names in it as this user left them: nobody
// else can write it (only_user_can_write), or root owns it and it is sticky,
// as /tmp is, so that others may add names there but never rename or remove
// another's.
bool folder_keeps_names(const struct stat& status, uid_t uid, Failure* why, PrivacyFault* fault);

// Whether nobody but `uid` or root can change what `path` leads to: the
// folder holding its name (in a sticky one, also the name itself, which
// another user may have put there first), the file it resolves to, and every
// folder above that file up to and including `home` when the file lies below
// it, else up to "/". Files are judged by only_user_can_write, folders by
// folder_keeps_names. With `opened`, the file is judged by that status (of
// the file the caller holds open), which must belong to the file the path
// leads to now. `resolved`, when not null, receives the path without links.
// Every fault found is appended to `faults`, the name's folder first, then
// from the file upwards; a folder is judged once, however it is reached.
bool is_trusted_path(const std::string& path, std::optional<std::string_view> home, uid_t uid,
                     const struct stat* opened, std::string* resolved, std::vector<UntrustedPath>* faults);

}  // namespace vantu
