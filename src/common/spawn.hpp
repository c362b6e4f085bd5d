#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "common/failure.hpp"

namespace vantu {

enum class ProgramLookup {
    exact_path,   // `program` is the file to run
    // `program` is looked up in the absolute directories of PATH; empty and
    // relative entries would let the working directory (a cloned
    // repository, say) supply it, and are skipped.
    search_path,
};

// The first regular file named `program` that this process may run, in the
// absolute directories of `path_value` (PATH's value; unset means
// "/bin:/usr/bin"), in order. An existing file that may not be run makes the
// search fail with EACCES if nothing better comes, as exec does; ENOENT
// otherwise.
bool find_in_path(std::string_view program, const char* path_value, std::string* found, Failure* why);

// Starts `program` with `argv` (argv[0] included) and this process's
// environment. SIGPIPE and SIGXFSZ, which this process ignores, are back at
// their defaults in the child: ignored signals stay ignored across exec and
// would break pipelines and file-size limits there. With `stdin_fd` >= 0 the
// child reads from it instead of inheriting standard input. A file that
// cannot be run is reported here, not lost in the child.
bool spawn_program(const std::string& program, std::span<const std::string> argv, ProgramLookup lookup,
                   int stdin_fd, pid_t* child, Failure* why);

}  // namespace vantu
