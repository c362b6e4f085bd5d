#include "diagnostics.hpp"

#include <unistd.h>

#include "common/io.hpp"

namespace vantu::hook {

void write_diagnostic_line(std::span<const std::string_view> line) {
    // Nothing useful can be done when standard error itself fails.
    (void)write_pieces(STDERR_FILENO, line, gather_write_file, 0, nullptr, nullptr);
}

}  // namespace vantu::hook
