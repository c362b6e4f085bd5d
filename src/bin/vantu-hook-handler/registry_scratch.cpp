#include "registry_scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>


#include <cerrno>
#include <memory>

#include "common/decimal.hpp"
#include "common/io.hpp"
#include "common/real_uid.hpp"
#include "common/runtime_dir.hpp"
#include "registry_file.hpp"

namespace vantu::hook {
namespace {

constexpr std::string_view scratch_prefix = "active-hook-sockets.tmp-";
constexpr const char* lock_name = "active-hook-sockets.lock";

// Another run's lock file removed just as this run opened it: opened anew a
// few times at most, then left to that run.
constexpr int lock_attempts = 16;

struct CloseDir {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

// The lock file, made when missing; only a regular file of this user's or
// root's serves (never a FIFO, whose open could wait).
bool open_lock(int dir_fd, UniqueFd* lock, Failure* why) {
    lock->reset(::openat(dir_fd, lock_name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat status {};
    if (!*lock || ::fstat(lock->get(), &status) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode) || !is_owned_by_user_or_root(status, real_uid())) {
        *why = Failure::with_message(std::string(lock_name) + " is not a regular file of this user's");
        return false;
    }
    return true;
}

// Whether the lock held at `lock` is on the file that has the lock's name:
// a run that is done removes it, so a lock taken on a file already removed
// excludes nobody.
bool still_named(int dir_fd, const UniqueFd& lock) {
    struct stat named {};
    struct stat held {};
    return ::fstatat(dir_fd, lock_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(lock.get(), &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Steps: open (or make) the lock file, try to lock it without waiting, and
// once locked see that it is still the one named; else open it anew. A run
// never waits for another's prune: that one may be stopped, and the stale
// entries keep until a later run.
bool take_lock(int dir_fd, UniqueFd* lock, Failure* why) {
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        if (!*lock && !open_lock(dir_fd, lock, why)) {
            return false;
        }
        if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                *why = Failure::os(errno);
                return false;
            }
            break;
        }
        if (still_named(dir_fd, *lock)) {
            return true;
        }
        lock->reset();  // removed by the run that held it: open anew
    }
    *why = Failure::with_message("another run is pruning it");
    return false;
}

// Calls `visit` with the name of every temporary file there: while the lock
// is held, none is a live run's.
template <typename Visit>
void for_each_leftover(int dir_fd, Visit visit) {
    UniqueFd directory(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::unique_ptr<DIR, CloseDir> listing(directory ? ::fdopendir(directory.get()) : nullptr);
    if (!listing) {
        return;  // unlisted, leftovers wait for a later run
    }
    (void)directory.release();  // the listing owns it now
    while (const dirent* entry = ::readdir(listing.get())) {
        if (std::string_view(entry->d_name).starts_with(scratch_prefix)) {
            visit(std::string(entry->d_name));
        }
    }
}

}  // namespace

bool RegistryScratch::begin(Failure* why) {
    if (!take_lock(dir_fd_, &lock_, why)) {
        lock_.reset();
        return false;
    }
    // A run killed between its exchange and reading what came out left the
    // registry's last state, perhaps with an entry appended just before, in
    // its temporary file: its entries are taken in before it goes.
    for_each_leftover(dir_fd_, [this](std::string name) {
        RegistryFile left;
        if (read_registry_file(dir_fd_, &left, nullptr, name.c_str(), true) == RegistryState::read) {
            if (leftover_text_.empty()) {
                leftover_mode_ = left.mode;
            }
            leftover_text_.append(left.text.view());
            leftover_text_.push_back('\n');
        }
        leftovers_.push_back(std::move(name));
    });
    owner_ = to_decimal(static_cast<unsigned long>(::getpid()));
    return true;
}

bool RegistryScratch::lock_file_exists(int dir_fd) {
    struct stat status {};
    return ::fstatat(dir_fd, lock_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

void RegistryScratch::remove_leftovers() {
    for (const std::string& name : leftovers_) {
        remove(name);
    }
    leftovers_.clear();
}

std::string RegistryScratch::next_name() {
    std::string name(scratch_prefix);
    name.append(owner_);
    name.push_back('-');
    name.append(to_decimal(created_++));
    return name;
}

bool RegistryScratch::create(std::string_view text, mode_t mode, std::string* name, UniqueFd* held, Failure* why) {
    // A name still taken (a run of an older release, or of another PID
    // namespace with the same id, that does not take the lock) is skipped.
    UniqueFd file;
    for (int attempt = 0;; ++attempt) {
        *name = next_name();
        file.reset(::openat(dir_fd_, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (file) {
            break;
        }
        if (errno != EEXIST || attempt == 16) {
            *why = Failure::os(errno);
            return false;
        }
    }
    // Read-only, so that it keeps no run from reading the file for want of
    // a lease once it has left the registry's place.
    held->reset(::openat(dir_fd_, name->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat written {};
    struct stat kept {};
    bool ok = *held && ::fstat(file.get(), &written) == 0 && ::fstat(held->get(), &kept) == 0;
    if (ok && (written.st_dev != kept.st_dev || written.st_ino != kept.st_ino)) {
        errno = ESTALE;
        ok = false;
    }
    if (!ok) {
        *why = Failure::os(errno);
    }
    // Private until it holds the whole text; only then the registry's mode.
    ok = ok && write_all(file.get(), text, why);
    if (ok && ::fchmod(file.get(), mode) != 0) {
        *why = Failure::os(errno);
        ok = false;
    }
    ok = ok && file.close_now(why);
    if (!ok) {
        held->reset();
        remove(*name);
    }
    return ok;
}

RegistryScratch::~RegistryScratch() {
    if (lock_) {
        // Removed while still locked: a run that opened it meanwhile sees
        // that it no longer has the name, and makes a new one.
        ::unlinkat(dir_fd_, lock_name, 0);
    }
}

void RegistryScratch::remove(const std::string& name) const { ::unlinkat(dir_fd_, name.c_str(), 0); }

}  // namespace vantu::hook
