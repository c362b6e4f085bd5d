#pragma once

#include <sys/types.h>

#include <span>
#include <string>

#include "common/failure.hpp"

namespace vantu {

enum class ProgramLookup {
    exact_path,   // `program` is the file to run
    // `program` is looked up in the absolute directories of PATH; empty and
    // relative entries would let the working directory (a cloned
    // repository, say) supply it, and are skipped.
    search_path,
};

// Starts `program` with `argv` (argv[0] included) and this process's
// environment. SIGPIPE and SIGXFSZ, which this process ignores, are back at
// their defaults in the child: ignored signals stay ignored across exec and
// would break pipelines and file-size limits there. With `stdin_fd` >= 0 the
// child reads from it instead of inheriting standard input. A file that
// cannot be run is reported here, not lost in the child.
bool spawn_program(const std::string& program, std::span<const std::string> argv, ProgramLookup lookup,
                   int stdin_fd, pid_t* child, Failure* why);

}  // namespace vantu
