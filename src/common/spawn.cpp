#include "common/spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace vantu {
namespace {

// posix_spawn's attributes and file actions, released however the start ends.
class SpawnSetup {
public:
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
        int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        if (error == 0) {
            error = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
        }
        if (error == 0 && stdin_fd >= 0) {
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

}  // namespace

bool spawn_program(const std::string& program, std::span<const std::string> argv, ProgramLookup lookup,
                   int stdin_fd, pid_t* child, Failure* why) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& argument : argv) {
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    pointers.push_back(nullptr);

    SpawnSetup setup;
    if (!setup.prepare(stdin_fd, why)) {
        return false;
    }
    const auto start = lookup == ProgramLookup::search_path ? ::posix_spawnp : ::posix_spawn;
    const int error = start(child, program.c_str(), setup.actions(), setup.attributes(), pointers.data(), environ);
    if (error != 0) {
        *why = Failure::os(error);
        return false;
    }
    return true;
}

}  // namespace vantu
