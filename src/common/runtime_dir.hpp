#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/failure.hpp"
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

// Whether a file is owned by `uid` or by root.
bool is_owned_by_user_or_root(const struct stat& status, uid_t uid);

// Why a directory is not private; the order is the order of the checks.
enum class PrivacyFault {
    none,
    not_a_directory,
    foreign_owner,
    writable_by_others,
    writable_by_group,
};

// Whether the status describes a directory that only `uid` (or root) can
// fill: a directory owned by either, with no group or other write. Group
// write is never trusted, whatever the group: who is in a group cannot be
// known for sure. With no group write, no access ACL can give anyone write
// either, its mask being the group bits. `why` says what is wrong otherwise,
// and `fault`, when not null, which rule it broke.
bool dir_is_private(const struct stat& status, uid_t uid, Failure* why, PrivacyFault* fault = nullptr);

// Whether a file in a directory of mode `dir_mode` can be written only by
// its owner, as far as anyone who can reach it goes: a file writable by
// group or others is private only in a directory that neither group nor
// others can search. `why` names the write it allows otherwise.
bool file_is_private(const struct stat& file, mode_t dir_mode, Failure* why);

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
