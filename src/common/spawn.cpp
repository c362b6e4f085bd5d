/*
 * Starts a child through posix_spawn with chosen signal dispositions and standard input.
 * spawn_program builds the argument pointers, prepares the attributes and file actions, resolves
 * the program through PATH when asked, and only then spawns. A failing step returns false with the
 * reason in `why`, before a later step runs.
 */
#include "common/spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/path.hpp"

extern char** environ;

namespace vantu {
namespace {

// posix_spawn's attributes and file actions, released however the start ends.
class SpawnSetup {
public:
    // A constructor has no result to return, so the outcome of each init is kept: prepare reports
    // a failure, and the destructor releases only what was initialised.
    SpawnSetup() {
        attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSetup() {
        if (attributes_ok_) {
            ::posix_spawnattr_destroy(&attributes_);
        }
        if (actions_ok_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    // A copy would destroy the same attributes and actions a second time.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool prepare(int stdin_fd, Failure* why) {
        if (!attributes_ok_ || !actions_ok_) {
            *why = Failure::os(ENOMEM);
            return false;
        }
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        // The posix_spawn functions return the error number itself, so `error` is carried through
        // the steps instead of reading errno.
        int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        if (error == 0) {
            // Without this flag posix_spawn disregards the signal set given above.
            error = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
        }
        if (error == 0 && stdin_fd >= 0) {
            // The dup2 happens in the child, leaving this process's standard input alone. The
            // duplicate does not inherit close-on-exec, so a descriptor above 2 opened with that
            // flag still reaches the program as its input.
            error = ::posix_spawn_file_actions_adddup2(&actions_, stdin_fd, STDIN_FILENO);
        }
        if (error != 0) {
            *why = Failure::os(error);
            return false;
        }
        return true;
    }
    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
    bool attributes_ok_ = false;
    bool actions_ok_ = false;
};

// exec's own search path when PATH is unset.
constexpr std::string_view default_search_path = "/bin:/usr/bin";

// Whether `candidate` is a regular file this process may run; an existing
// file that may not be run makes the search fail with EACCES, as exec does.
bool is_runnable_file(const std::string& candidate, bool* denied) {
    struct stat status {};
    if (::stat(candidate.c_str(), &status) != 0) {
        return false;
    }
    // A directory of that name counts as denied too. The flag is only ever set, so one such entry
    // turns a fruitless search's ENOENT into EACCES, while a later runnable file still wins.
    if (!S_ISREG(status.st_mode) || ::access(candidate.c_str(), X_OK) != 0) {
        *denied = true;
        return false;
    }
    return true;
}

}  // namespace

bool find_in_path(std::string_view program, const char* path_value, std::string* found, Failure* why) {
    std::string_view rest = path_value != nullptr ? std::string_view(path_value) : default_search_path;
    bool denied = false;
    // For "/opt/a::bin:/usr/bin" this tries /opt/a, passes over the empty entry and "bin", then
    // tries /usr/bin. The last entry has no colon after it, so the end test comes after the entry
    // is tried.
    for (;;) {
        const std::size_t end = rest.find(':');
        const std::string_view directory = rest.substr(0, end);
        if (is_absolute_path(directory)) {
            std::string candidate = join_path(directory, program);
            if (is_runnable_file(candidate, &denied)) {
                *found = std::move(candidate);
                return true;
            }
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    *why = Failure::os(denied ? EACCES : ENOENT);
    return false;
}

bool spawn_program(const std::string& program, std::span<const std::string> argv, ProgramLookup lookup,
                   int stdin_fd, pid_t* child, Failure* why) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& argument : argv) {
        // The pointers borrow the strings of `argv`, which must stay unchanged until posix_spawn
        // returns. The cast only satisfies its parameter type.
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    pointers.push_back(nullptr);

    SpawnSetup setup;
    if (!setup.prepare(stdin_fd, why)) {
        return false;
    }
    std::string found;
    if (lookup == ProgramLookup::search_path && !find_in_path(program, std::getenv("PATH"), &found, why)) {
        return false;
    }
    // Only the file to run is resolved; argv[0] reaches the child as the caller gave it.
    const std::string& file = lookup == ProgramLookup::search_path ? found : program;
    const int error = ::posix_spawn(child, file.c_str(), setup.actions(), setup.attributes(), pointers.data(), environ);
    if (error != 0) {
        *why = Failure::os(error);
        return false;
    }
    // The child is now the caller's to wait for; nothing here collects it.
    return true;
}

}  // namespace vantu
