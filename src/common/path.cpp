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

PathComponents::PathComponents(std::string_view path) : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') {
        root_ = true;
    } else if (rest_ == "." || rest_.substr(0, 2) == "./") {
        leading_current_ = true;
        rest_.remove_prefix(1);
    }
}

std::string_view PathComponents::next() {
    if (root_) {
        root_ = false;
        return "/";
    }
    if (leading_current_) {
        leading_current_ = false;
        return ".";
    }
    for (;;) {
        while (!rest_.empty() && rest_.front() == '/') {
            rest_.remove_prefix(1);
        }
        if (rest_.empty()) {
            return {};
        }
        const std::size_t end = rest_.find('/');
        const std::string_view part = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
        if (part != ".") {
            return part;
        }
    }
}

int compare_paths(std::string_view a, std::string_view b) {
    PathComponents left(a);
    PathComponents right(b);
    for (;;) {
        const std::string_view l = left.next();
        const std::string_view r = right.next();
        if (l.empty() || r.empty()) {
            return l.empty() == r.empty() ? 0 : l.empty() ? -1 : 1;
        }
        if (l != r) {
            return l < r ? -1 : 1;
        }
    }
}

bool same_path(std::string_view a, std::string_view b) {
    // The common case, a path spelled as it was given, needs no walk.
    return a == b || compare_paths(a, b) == 0;
}

void canonical_path(std::string_view path, std::string* out) {
    out->clear();
    PathComponents components(path);
    for (std::string_view part = components.next(); !part.empty(); part = components.next()) {
        if (!out->empty() && out->back() != '/') {
            out->push_back('/');
        }
        out->append(part);
    }
}

}  // namespace vantu
