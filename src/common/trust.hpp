#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "common/failure.hpp"

namespace vantu {

// Whether `who` is `uid` or root: the only users whose files, sockets and
// peers this user's runs may act on.
bool is_user_or_root(uid_t who, uid_t uid);

// Whether a file is owned by `uid` or by root.
bool is_owned_by_user_or_root(const struct stat& status, uid_t uid);

// Whether a file is owned by `uid` itself, root not counting: at a fixed
// name in a directory others may write too, only such a file is the user's
// to append to or to remove.
bool is_owned_by_user(const struct stat& status, uid_t uid);

// Whether the file's mode lets its group or others open it at all.
bool others_can_access(const struct stat& status);

// The file's permission bits less every group and other access.
mode_t owner_access_only(const struct stat& status);

// Why a file is not this user's alone; the order is the order of the checks.
enum class PrivacyFault {
    none,
    not_a_directory,
    foreign_owner,
    writable_by_others,
    writable_by_group,
};

// Whether nobody but `uid` (or root, as owner) can write the file, judged on
// the file itself: owned by either, and its own mode gives neither group nor
// others write. Group write is never trusted, whatever the group: who is in
// a group cannot be known for sure; and with no group write no access ACL
// entry gives anyone write either, its mask being the group bits. The
// directory around it does not count: whoever could once write the file may
// still hold a link to it or an open descriptor. `why` says what is wrong
// otherwise, and `fault`, when not null, which rule it broke.
bool only_user_can_write(const struct stat& status, uid_t uid, Failure* why, PrivacyFault* fault = nullptr);

}  // namespace vantu
