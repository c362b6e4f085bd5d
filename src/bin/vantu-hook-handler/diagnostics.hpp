#pragma once

#include <initializer_list>
#include <string_view>

namespace vantu::hook {

// Writes "vantu-hook-handler: ", the pieces and a newline to standard error
// in one write, so that lines of concurrent runs never mix.
void print_diagnostic(std::initializer_list<std::string_view> pieces);

}  // namespace vantu::hook
