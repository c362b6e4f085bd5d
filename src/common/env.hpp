#pragma once

#include <optional>
#include <string_view>

namespace vantu {

// The value of an environment variable, or nothing when it is unset or its
// value is not valid UTF-8. An empty value is present.
std::optional<std::string_view> env_value(const char* name);

}  // namespace vantu
