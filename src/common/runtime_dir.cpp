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

namespace {

bool refuse_not_a_directory(Failure* why, PrivacyFault* fault) {
    *why = Failure::with_message("not a directory");
    if (fault != nullptr) {
        *fault = PrivacyFault::not_a_directory;
    }
    return false;
}

}  // namespace

bool dir_is_private(const struct stat& status, uid_t uid, Failure* why, PrivacyFault* fault) {
    if (!S_ISDIR(status.st_mode)) {
        return refuse_not_a_directory(why, fault);
    }
    return only_user_can_write(status, uid, why, fault);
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
            (void)refuse_not_a_directory(why, fault);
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
