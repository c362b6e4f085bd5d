#include "common/runtime_dir.hpp"

#include <fcntl.h>

#include <cerrno>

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

bool dir_is_private(const struct stat& status, uid_t uid, gid_t gid, Failure* why) {
    if (!S_ISDIR(status.st_mode)) {
        *why = Failure::with_message("not a directory");
        return false;
    }
    if (!is_owned_by_user_or_root(status, uid)) {
        *why = Failure::with_message("owned by uid " + to_decimal(status.st_uid));
        return false;
    }
    if ((status.st_mode & S_IWOTH) != 0) {
        *why = Failure::with_message("writable by other users");
        return false;
    }
    const bool private_group = status.st_gid == gid && static_cast<uid_t>(gid) == uid;
    if ((status.st_mode & S_IWGRP) != 0 && !private_group) {
        *why = Failure::with_message("writable by group " + to_decimal(status.st_gid));
        return false;
    }
    return true;
}

RuntimeDirState open_runtime_dir(const std::string& path, UniqueFd* dir, Failure* why) {
    // O_PATH needs no read permission on the directory itself, so a
    // directory that could be searched before can still be used now.
    UniqueFd opened(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) {
        const int error = errno;
        // A symbolic link or another kind of file stands at the path itself
        // (not merely a file somewhere above it).
        struct stat status {};
        if ((error == ELOOP || error == ENOTDIR) && ::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
            *why = Failure::with_message("not a directory");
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
    // The group only matters for a group-writable directory; others cost no
    // extra system call.
    const gid_t gid = (status.st_mode & S_IWGRP) != 0 ? real_gid() : 0;
    if (!dir_is_private(status, real_uid(), gid, why)) {
        return RuntimeDirState::not_private;
    }
    *dir = std::move(opened);
    return RuntimeDirState::private_dir;
}

}  // namespace vantu
