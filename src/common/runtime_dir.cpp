#include "common/runtime_dir.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/decimal.hpp"
#include "common/path.hpp"
#include "common/real_uid.hpp"

namespace vantu {
std::string_view temp_base(std::optional<std::string_view> tmpdir, std::optional<std::string_view> tmp) {
    if (is_absolute_path(tmpdir)) {
        return *tmpdir;
    }
    if (is_absolute_path(tmp)) {
        return *tmp;
    }
    return "/tmp";
}

std::string runtime_dir_path(std::string_view base, uid_t uid) { return join_path(base, "vantu-" + to_decimal(uid)); }

bool is_owned_by_user_or_root(const struct stat& status, uid_t uid) { return status.st_uid == uid || status.st_uid == 0; }

namespace {

bool refuse(PrivacyFault kind, std::string reason, Failure* why, PrivacyFault* fault) {
    *why = Failure::with_message(std::move(reason));
    if (fault != nullptr) {
        *fault = kind;
    }
    return false;
}

}  // namespace

bool dir_is_private(const struct stat& status, uid_t uid, gid_t gid, Failure* why, PrivacyFault* fault) {
    if (!S_ISDIR(status.st_mode)) {
        return refuse(PrivacyFault::not_a_directory, "not a directory", why, fault);
    }
    if (!is_owned_by_user_or_root(status, uid)) {
        return refuse(PrivacyFault::foreign_owner, "owned by uid " + to_decimal(status.st_uid), why, fault);
    }
    if ((status.st_mode & S_IWOTH) != 0) {
        return refuse(PrivacyFault::writable_by_others, "writable by other users", why, fault);
    }
    const bool private_group = status.st_gid == gid && static_cast<uid_t>(gid) == uid;
    if ((status.st_mode & S_IWGRP) != 0 && !private_group) {
        return refuse(PrivacyFault::writable_by_group, "writable by group " + to_decimal(status.st_gid), why, fault);
    }
    return true;
}

bool acl_is_private(const std::vector<AclEntry>& acl, uid_t uid, gid_t gid, Failure* why, PrivacyFault* fault) {
    // Without a mask entry nothing is masked; the kernel keeps one whenever
    // there are named entries.
    std::uint16_t mask = 0xffff;
    for (const AclEntry& entry : acl) {
        if (entry.tag == AclEntry::mask) {
            mask = entry.perm;
        }
    }
    for (const AclEntry& entry : acl) {
        const bool someone_else = (entry.tag == AclEntry::user && entry.id != uid) ||
                                  (entry.tag == AclEntry::group && entry.id != gid);
        if (someone_else && (entry.perm & mask & AclEntry::write) != 0) {
            return refuse(PrivacyFault::writable_through_acl, "writable through an ACL", why, fault);
        }
    }
    return true;
}

RuntimeDirState open_runtime_dir(const std::string& path, UniqueFd* dir, Failure* why, PrivacyFault* fault) {
    // O_PATH needs no read permission on the directory itself, so a
    // directory that could be searched before can still be used now.
    UniqueFd opened(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) {
        const int error = errno;
        // A symbolic link or another kind of file stands at the path itself
        // (not merely a file somewhere above it).
        struct stat status {};
        if ((error == ELOOP || error == ENOTDIR) && ::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
            (void)refuse(PrivacyFault::not_a_directory, "not a directory", why, fault);
            return RuntimeDirState::not_private;
        }
        *why = Failure::os(error);
        return RuntimeDirState::unavailable;
    }
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) {
        *why = Failure::os(errno);
        return RuntimeDirState::unavailable;
    }
    // The group, and the ACL whose mask the group bits then are, only
    // matter for a group-writable directory; others cost no extra system
    // call.
    const bool group_writable = (status.st_mode & S_IWGRP) != 0;
    const gid_t gid = group_writable ? real_gid() : 0;
    if (!dir_is_private(status, real_uid(), gid, why, fault)) {
        return RuntimeDirState::not_private;
    }
    if (group_writable) {
        std::vector<AclEntry> acl;
        Failure acl_failure;
        if (!read_directory_access_acl(opened.get(), &acl, &acl_failure)) {
            (void)refuse(PrivacyFault::acl_unreadable, "its ACL cannot be read: " + acl_failure.text(), why, fault);
            return RuntimeDirState::not_private;
        }
        if (!acl_is_private(acl, real_uid(), gid, why, fault)) {
            return RuntimeDirState::not_private;
        }
    }
    *dir = std::move(opened);
    return RuntimeDirState::private_dir;
}

}  // namespace vantu
