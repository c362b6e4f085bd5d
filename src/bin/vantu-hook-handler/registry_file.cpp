#include "registry_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>

#include "common/decimal.hpp"
#include "common/io.hpp"
#include "common/real_uid.hpp"
#include "common/runtime_dir.hpp"
#include "common/utf8.hpp"

namespace vantu::hook {
namespace {

// A read lease can be had only while no descriptor has the file open for
// writing, and it is given back at once. Where leases are not to be had (a
// file of root's for a user's run, a file system without them), or a writer
// keeps the file open, the wait ends with what is known.
constexpr int lease_attempts = 200;
constexpr long lease_retry_nanoseconds = 100'000;

void wait_until_nobody_writes(int fd) {
    for (int attempt = 0; attempt < lease_attempts; ++attempt) {
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
            return;
        }
        if (errno != EAGAIN) {
            return;
        }
        const timespec pause{0, lease_retry_nanoseconds};
        ::nanosleep(&pause, nullptr);
    }
}

// Fills `why`, when asked for, with what made the registry unreadable; a
// hook run does not ask, and pays nothing for the words.
void explain(Failure* why, const char* reason) {
    if (why != nullptr) {
        *why = Failure::with_message(reason);
    }
}

}  // namespace

FileState state_of(const struct stat& status) {
    return FileState{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool same_file(const FileState& a, const FileState& b) { return a.device == b.device && a.inode == b.inode; }

bool same_state(const FileState& a, const FileState& b) {
    return same_file(a, b) && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec;
}

// Steps: open it as a regular file, see whose it is and who else could
// write it, wait for writers when asked, read it whole, check its encoding.
RegistryState read_registry_file(int dir_fd, RegistryFile* file, Failure* why, const char* name, bool after_writers) {
    UniqueFd opened;
    struct stat status {};
    if (dir_fd < 0) {
        explain(why, "the runtime directory is not open");
        return RegistryState::unusable;
    }
    errno = 0;
    if (!open_regular_file(dir_fd, name, &opened, &status)) {
        const bool absent = errno == ENOENT;
        if (why != nullptr) {
            *why = absent ? Failure::os(ENOENT) : regular_file_failure(dir_fd, name);
        }
        return absent ? RegistryState::absent : RegistryState::unusable;
    }
    // Anything else in its place (a file someone else planted) is unreadable.
    if (!is_owned_by_user_or_root(status, real_uid())) {
        if (why != nullptr) {
            *why = Failure::with_message("owned by uid " + to_decimal(status.st_uid));
        }
        return RegistryState::unusable;
    }
    // Only a file others could write costs a look at the directory.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        struct stat dir {};
        if (::fstat(dir_fd, &dir) != 0) {
            if (why != nullptr) {
                *why = Failure::os(errno);
            }
            return RegistryState::unusable;
        }
        Failure not_private;
        if (!file_is_private(status, dir.st_mode, &not_private)) {
            if (why != nullptr) {
                *why = not_private;
            }
            return RegistryState::not_private;
        }
    }
    if (after_writers) {
        wait_until_nobody_writes(opened.get());
        if (::fstat(opened.get(), &status) != 0) {
            explain(why, "cannot be read");
            return RegistryState::unusable;
        }
    }
    std::optional<ReadBuffer> text = read_all(opened.get(), status.st_size);
    if (!text) {
        explain(why, "cannot be read");
        return RegistryState::unusable;
    }
    if (!is_valid_utf8(text->view())) {
        explain(why, "not valid UTF-8");
        return RegistryState::unusable;
    }
    // The size is what was read: an append that came during the read is in
    // the text already and must not be taken in a second time.
    FileState state = state_of(status);
    state.size = static_cast<off_t>(text->view().size());
    *file = RegistryFile{std::move(*text), status.st_mode & 07777, state, std::move(opened)};
    return RegistryState::read;
}

}  // namespace vantu::hook
