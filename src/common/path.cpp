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

bool is_absolute_path(std::optional<std::string_view> path) { return path && !path->empty() && path->front() == '/'; }

}  // namespace vantu
