/*
 * Judges ownership and mode bits from a stat result the caller already has, making no system call
 * itself. The ownership predicates are shared with the path walk and the socket peer check, while
 * only_user_can_write combines one with the mode tests and stops at the first broken rule.
 */
#include "common/trust.hpp"

#include <utility>

#include "common/decimal.hpp"

namespace vantu {
namespace {

// Returns false so a check can fail in one statement; either pointer may be null, as when
// Walk::judge_folder wants only the verdict.
bool refuse(PrivacyFault kind, std::string reason, Failure* why, PrivacyFault* fault) {
    if (why != nullptr) {
        *why = Failure::with_message(std::move(reason));
    }
    if (fault != nullptr) {
        *fault = kind;
    }
    return false;
}

}  // namespace

bool is_user_or_root(uid_t who, uid_t uid) { return who == uid || who == 0; }

bool is_owned_by_user_or_root(const struct stat& status, uid_t uid) { return is_user_or_root(status.st_uid, uid); }

bool is_owned_by_user(const struct stat& status, uid_t uid) { return status.st_uid == uid; }

namespace {

constexpr mode_t others_access = S_IRWXG | S_IRWXO;

}  // namespace

bool others_can_access(const struct stat& status) { return (status.st_mode & others_access) != 0; }

// 07777 drops the file type but keeps setuid, setgid and sticky: 0102755 gives 02700.
mode_t owner_access_only(const struct stat& status) { return status.st_mode & 07777 & ~others_access; }

bool only_user_can_write(const struct stat& status, uid_t uid, Failure* why, PrivacyFault* fault) {
    // Ownership matters whatever the mode says, since an owner can chmod the file later.
    if (!is_owned_by_user_or_root(status, uid)) {
        return refuse(PrivacyFault::foreign_owner, "owned by uid " + to_decimal(status.st_uid), why, fault);
    }
    // Others first: a mode with both writes is reported for the wider one.
    if ((status.st_mode & S_IWOTH) != 0) {
        return refuse(PrivacyFault::writable_by_others, "writable by other users", why, fault);
    }
    if ((status.st_mode & S_IWGRP) != 0) {
        return refuse(PrivacyFault::writable_by_group, "writable by group " + to_decimal(status.st_gid), why, fault);
    }
    // Success leaves `why` and `fault` untouched, so callers set their own starting values.
    return true;
}

}  // namespace vantu
