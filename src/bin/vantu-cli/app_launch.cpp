#include "app_launch.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/env.hpp"
#include "common/io.hpp"
#include "common/path.hpp"

extern char** environ;

namespace vantu::cli {
namespace {

void print_error(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

// posix_spawn attributes, released however the start ends.
class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // The launcher ignores SIGPIPE; the child must not inherit that. Returns
    // an error number, 0 on success.
    int reset_sigpipe() {
        if (!ok_) {
            return ENOMEM;
        }
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        if (const int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults); error != 0) {
            return error;
        }
        return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

}  // namespace

std::vector<std::string> app_arguments(std::string_view path_text, const std::optional<std::string>& provider,
                                       const std::optional<std::string>& model) {
    std::vector<std::string> arguments{"--cli-path", std::string(path_text)};
    if (provider) {
        arguments.emplace_back("--cli-provider");
        arguments.push_back(*provider);
    }
    if (model) {
        arguments.emplace_back("--cli-model");
        arguments.push_back(*model);
    }
    return arguments;
}

std::vector<std::string> executable_candidates(std::optional<std::string_view> home) {
    std::vector<std::string> candidates{"/usr/bin/vantu", "/usr/local/bin/vantu"};
    if (home) {
        candidates.push_back(join_path(*home, ".local/bin/vantu"));
    }
    return candidates;
}

std::optional<std::string> find_executable(std::span<const std::string> candidates) {
    for (const std::string& candidate : candidates) {
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<Failure> start_detached(const std::string& program, std::span<const std::string> arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    if (const int error = attributes.reset_sigpipe(); error != 0) {
        return Failure::os(error);
    }
    // posix_spawn returns the exec's own error, so a file that cannot be run
    // is reported by the launcher rather than lost in the child.
    pid_t child = 0;
    if (const int error = ::posix_spawn(&child, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
        error != 0) {
        return Failure::os(error);
    }
    return std::nullopt;
}

int launch_app(std::string_view path_text, const std::optional<std::string>& provider,
               const std::optional<std::string>& model) {
    print_error("Vantu is not running. Launching...\n");
    const std::vector<std::string> arguments = app_arguments(path_text, provider, model);
    const std::vector<std::string> candidates = executable_candidates(env_value("HOME"));
    const std::optional<std::string> program = find_executable(candidates);
    if (!program) {
        print_error("Could not find Vantu. Is it installed?\n");
        return 1;
    }
    if (const auto failure = start_detached(*program, arguments)) {
        print_error("Failed to launch Vantu: " + failure->text() + "\n");
        return 1;
    }
    return 0;
}

}  // namespace vantu::cli
