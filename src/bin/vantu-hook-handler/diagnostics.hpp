#pragma once

#include <span>
#include <string_view>

namespace vantu::hook {

// Writes the line's pieces to standard error in one gathered write, without
// allocating, so that lines of concurrent runs never mix and a run short of
// memory can still report.
void write_diagnostic_line(std::span<const std::string_view> line);

// Writes "vantu-hook-handler: ", the pieces and a newline to standard error.
template <typename... Pieces>
void print_diagnostic(const Pieces&... pieces) {
    const std::string_view line[] = {"vantu-hook-handler: ", std::string_view(pieces)..., "\n"};
    write_diagnostic_line(line);
}

}  // namespace vantu::hook
