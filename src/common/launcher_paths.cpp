/*
 * Derives the launcher's socket path and list of install locations from values passed in, without
 * reading the environment. The socket path joins a per-user directory to a name that depends on
 * the development port. find_executable takes a candidate list and alone looks at the file system,
 * returning the first entry that passes.
 */
#include "common/launcher_paths.hpp"

#include <sys/stat.h>

#include <utility>

#include "common/path.hpp"
#include "common/runtime_dir.hpp"

namespace vantu {

std::string cli_runtime_dir(std::optional<std::string_view> tmpdir, uid_t uid) {
    // Unlike the hook forwarder, the launcher never looks at TMP.
    return runtime_dir_path(temp_base(tmpdir, std::nullopt), uid);
}

std::string command_socket_name(std::optional<std::string_view> dev_port) {
    std::string socket_name = "cli-";
    // Port "3000" gives cli-3000.sock; no port or an empty one gives cli-prod.sock.
    socket_name.append(dev_port && !dev_port->empty() ? *dev_port : "prod");
    socket_name.append(".sock");
    return socket_name;
}

std::string command_socket_path(std::optional<std::string_view> dev_port, std::optional<std::string_view> tmpdir,
                                uid_t uid) {
    return join_path(cli_runtime_dir(tmpdir, uid), command_socket_name(dev_port));
}

std::vector<std::string> executable_candidates(std::optional<std::string_view> home) {
    std::vector<std::string> candidates{"/usr/bin/vantu", "/usr/local/bin/vantu"};
    // An empty or relative HOME would run whatever the working directory
    // (a cloned repository, say) holds at .local/bin/vantu.
    if (is_absolute_path(home)) {
        candidates.push_back(join_path(*home, ".local/bin/vantu"));
    }
    return candidates;
}

std::optional<std::string> find_executable(std::span<const std::string> candidates,
                                           std::optional<std::string_view> home, uid_t uid,
                                           std::vector<SkippedCandidate>* skipped) {
    for (const std::string& candidate : candidates) {
        struct stat status {};
        // stat follows links, so a dangling link fails here like a missing file and is not
        // recorded in `skipped`.
        if (::stat(candidate.c_str(), &status) != 0) {
            continue;
        }
        // Fresh for each candidate, so the faults moved out below belong to that one alone.
        std::vector<UntrustedPath> faults;
        if (is_trusted_path(candidate, home, uid, nullptr, nullptr, &faults)) {
            return candidate;
        }
        if (skipped != nullptr) {
            skipped->push_back(SkippedCandidate{candidate, std::move(faults)});
        }
    }
    return std::nullopt;
}

}  // namespace vantu
