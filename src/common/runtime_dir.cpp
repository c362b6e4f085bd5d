#include "common/runtime_dir.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "common/decimal.hpp"
#include "common/env.hpp"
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

std::string hook_runtime_dir_path() {
    return runtime_dir_path(temp_base(env_value("TMPDIR"), env_value("TMP")), real_uid());
}

bool is_owned_by_user_or_root(const struct stat& status, uid_t uid) { return status.st_uid == uid || status.st_uid == 0; }

namespace {

bool refuse(PrivacyFault kind, std::string reason, Failure* why, PrivacyFault* fault) {
    *why = Failure::with_message(std::move(reason));
    if (fault != nullptr) {
        *fault = kind;
    }
    return false;
}

// Others first: a mode with both writes is reported for the wider one.
bool only_owner_writes(const struct stat& status, Failure* why, PrivacyFault* fault) {
    if ((status.st_mode & S_IWOTH) != 0) {
        return refuse(PrivacyFault::writable_by_others, "writable by other users", why, fault);
    }
    if ((status.st_mode & S_IWGRP) != 0) {
        return refuse(PrivacyFault::writable_by_group, "writable by group " + to_decimal(status.st_gid), why, fault);
    }
    return true;
}

}  // namespace

bool dir_is_private(const struct stat& status, uid_t uid, Failure* why, PrivacyFault* fault) {
    if (!S_ISDIR(status.st_mode)) {
        return refuse(PrivacyFault::not_a_directory, "not a directory", why, fault);
    }
    if (!is_owned_by_user_or_root(status, uid)) {
        return refuse(PrivacyFault::foreign_owner, "owned by uid " + to_decimal(status.st_uid), why, fault);
    }
    return only_owner_writes(status, why, fault);
}

bool file_is_private(const struct stat& file, mode_t dir_mode, Failure* why) {
    return (dir_mode & (S_IXGRP | S_IXOTH)) == 0 || only_owner_writes(file, why, nullptr);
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
    if (!dir_is_private(status, real_uid(), why, fault)) {
        return RuntimeDirState::not_private;
    }
    *dir = std::move(opened);
    return RuntimeDirState::private_dir;
}

}  // namespace vantu
