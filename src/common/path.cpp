#include "common/path.hpp"

namespace vantu {

std::string join_path(std::string_view left, std::string_view right) {
    std::string joined;
    joined.reserve(left.size() + 1 + right.size());
    joined.append(left);
    if (!left.empty() && left.back() != '/') {
        joined.push_back('/');
    }
    joined.append(right);
    return joined;
}

}  // namespace vantu
