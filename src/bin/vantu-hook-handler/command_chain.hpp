#pragma once

#include <string>
#include <string_view>

#include "common/failure.hpp"

namespace vantu::hook {

// Runs `sh -c COMMAND` (sh found through PATH) with `input` on a fresh pipe
// as its standard input and this process's standard output and error, then
// waits for it. Only a failed start is reported, on standard error; a failed
// write, a failed wait and the command's own status are not.
void chain_to_command(std::string_view command, std::string_view input);

}  // namespace vantu::hook
