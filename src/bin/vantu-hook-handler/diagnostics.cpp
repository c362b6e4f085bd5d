#include "diagnostics.hpp"

#include <unistd.h>

#include <string>

#include "common/io.hpp"

namespace vantu::hook {

void print_diagnostic(std::initializer_list<std::string_view> pieces) {
    static constexpr std::string_view prefix = "vantu-hook-handler: ";
    std::size_t size = prefix.size() + 1;
    for (const std::string_view piece : pieces) {
        size += piece.size();
    }
    std::string line;
    line.reserve(size);
    line.append(prefix);
    for (const std::string_view piece : pieces) {
        line.append(piece);
    }
    line.push_back('\n');
    // Nothing useful can be done when standard error itself fails.
    (void)write_all(STDERR_FILENO, line);
}

}  // namespace vantu::hook
