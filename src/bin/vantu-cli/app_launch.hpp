#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/launcher_paths.hpp"

namespace vantu::cli {

// "--cli-path" and the unescaped path text, then the provider pair, then the
// model pair, each pair only when its value was given (empty included).
// Values that are not UTF-8 get U+FFFD, as in the request.
std::vector<std::string> app_arguments(std::string_view path_text, const std::optional<std::string>& provider,
                                       const std::optional<std::string>& model);

// The executable's places, shared with the hook forwarder's doctor.
using vantu::executable_candidates;
using vantu::find_executable;
using vantu::SkippedCandidate;

// Starts the program with the arguments, not waiting for it. The child
// inherits environment, working directory and standard streams, with SIGPIPE
// at its default. Failing to run the file is reported here.
bool start_detached(const std::string& program, std::span<const std::string> arguments, Failure* why);

// Announces the launch, names each candidate passed over for what others
// could change, finds and starts the application; the exit status.
int launch_app(std::string_view path_text, const std::optional<std::string>& provider,
               const std::optional<std::string>& model);

}  // namespace vantu::cli
