/*
 * Repairs the standard descriptors, then sets two signal dispositions that hold process-wide and
 * survive exec.
 */
#include "common/program_start.hpp"

#include <csignal>

#include "common/standard_streams.hpp"

namespace vantu {

ProgramStart start_program() {
    ProgramStart start;
    start.input_ready = ensure_standard_streams_open();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return start;
}

}  // namespace vantu
