#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantu {

// Joins with one "/" between the parts unless `left` is empty or already
// ends in "/". Nothing else is normalised.
std::string join_path(std::string_view left, std::string_view right);

// Whether a value is present and an absolute path. An empty or relative value
// taken from the environment would let the working directory decide.
bool is_absolute_path(std::optional<std::string_view> path);

}  // namespace vantu
