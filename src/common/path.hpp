#pragma once

#include <string>
#include <string_view>

namespace vantu {

// Joins with one "/" between the parts unless `left` is empty or already
// ends in "/". Nothing else is normalised.
std::string join_path(std::string_view left, std::string_view right);

}  // namespace vantu
