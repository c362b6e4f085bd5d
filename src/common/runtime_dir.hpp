#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/trust.hpp"
#include "common/unique_fd.hpp"

namespace vantu {

// The base of the runtime directory: the first of `tmpdir` and `tmp` that is
// an absolute path, else "/tmp". An empty or relative value counts as unset:
// it would make the working directory (a cloned repository, say) decide
// where events go.
std::string_view temp_base(std::optional<std::string_view> tmpdir, std::optional<std::string_view> tmp);

// "<base>/vantu-<uid>".
std::string runtime_dir_path(std::string_view base, uid_t uid);

// The hook forwarder's runtime directory: runtime_dir_path of the base that
// TMPDIR and TMP give and the real user id, read from the environment on
// every call.
std::string hook_runtime_dir_path();

// Whether the status describes a directory that only `uid` (or root) can
// fill: a directory that only_user_can_write. `why` says what is wrong
// otherwise, and `fault`, when not null, which rule it broke.
bool dir_is_private(const struct stat& status, uid_t uid, Failure* why, PrivacyFault* fault = nullptr);

enum class RuntimeDirState {
    private_dir,  // opened and checked: `dir` is open
    not_private,  // someone else could have put things there: `why` says how
    unavailable,  // missing, or cannot be opened for another reason: `why`
};

// Opens the runtime directory without following a link at its own path and
// checks it, so that everything read through the descriptor afterwards comes
// from the directory that was checked. Nothing in a directory that is not
// private may be used; nor in one that was unavailable, since a directory
// appearing there later was never checked.
// `fault`, when not null, says which rule a directory that is not private
// broke.
RuntimeDirState open_runtime_dir(const std::string& path, UniqueFd* dir, Failure* why, PrivacyFault* fault = nullptr);

}  // namespace vantu
