/*
 * Hands out environment values as uncopied views, once their encoding is checked.
 */
#include "common/env.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace vantu {

std::optional<std::string_view> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    const std::string_view text(value);
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    // Still getenv's storage: a later setenv or unsetenv can leave the view dangling.
    return text;
}

}  // namespace vantu
