/*
 * Lists a directory through a descriptor opened afresh, so the caller's own stays open with its
 * read position unchanged.
 */
#include "dir_names.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "common/unique_fd.hpp"

namespace vantu::hook {
namespace {

struct CloseDir {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

}  // namespace

bool names_in_dir(int dir_fd, std::vector<std::string>* names, Failure* why) {
    names->clear();
    UniqueFd directory(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        *why = Failure::os(errno);
        return false;
    }
    const std::unique_ptr<DIR, CloseDir> listing(::fdopendir(directory.get()));
    // fdopendir takes the descriptor over only on success; here `directory` still closes it.
    if (!listing) {
        *why = Failure::os(errno);
        return false;
    }
    (void)directory.release();  // the listing owns it now
    for (;;) {
        // readdir returns null both at the end and on error, and sets errno only on error, so it
        // must be zero before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                *why = Failure::os(errno);
                // Names read before the error stay in the list.
                return false;
            }
            return true;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names->emplace_back(name);
        }
    }
}

}  // namespace vantu::hook
