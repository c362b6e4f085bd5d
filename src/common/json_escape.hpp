#pragma once

#include <string>
#include <string_view>

namespace vantu {

// The text as the inside of a JSON string: backslash, quote and every control
// character below U+0020 escaped; everything else, U+007F and non-ASCII
// included, kept as it is.
std::string escape_json(std::string_view text);

}  // namespace vantu
