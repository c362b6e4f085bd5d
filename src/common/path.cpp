#include "common/path.hpp"

#include <cstring>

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

namespace {

// The components of a path, one at a time, without copying: "/" stands for
// the root of an absolute path and "." for a leading one; repeated and
// trailing separators and every later "." are skipped; ".." is a component
// like any other.
class PathComponents {
public:
    explicit PathComponents(std::string_view path);
    // The next component, or "" at the end.
    std::string_view next();

private:
    std::string_view rest_;
    bool root_ = false;
    bool leading_current_ = false;
};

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

// Whether `path` is spelled as its components joined by single separators:
// no empty component (a separator doubled or at the end of more than "/"),
// and no "." after a leading one.
bool is_canonical_path(std::string_view path) {
    const char* at = path.data();
    const char* const end = at + path.size();
    if (path.size() >= 2 && at[0] == '.' && at[1] == '/') {
        ++at;
    }
    while (const void* found = at == end ? nullptr : std::memchr(at, '/', static_cast<std::size_t>(end - at))) {
        const char* const after = static_cast<const char*>(found) + 1;
        if (after == end) {
            return path.size() == 1;
        }
        if (*after == '/' || (*after == '.' && (after + 1 == end || after[1] == '/'))) {
            return false;
        }
        at = after;
    }
    return true;
}

}  // namespace

std::string_view canonical_path(std::string_view path, std::string* storage) {
    // Most paths are spelled canonically and cost one look at their
    // separators. The others are written out only from the first byte where
    // `path` differs from its canonical form.
    if (is_canonical_path(path)) {
        return path;
    }
    std::size_t same = 0;
    bool copied = false;
    PathComponents components(path);
    for (std::string_view part = components.next(); !part.empty(); part = components.next()) {
        if (!copied) {
            const bool separated = same != 0 && path[same - 1] != '/';
            const std::string_view at = path.substr(same);
            if ((!separated || (!at.empty() && at.front() == '/')) && at.substr(separated).starts_with(part)) {
                same += (separated ? 1 : 0) + part.size();
                continue;
            }
            storage->assign(path.substr(0, same));
            copied = true;
        }
        if (!storage->empty() && storage->back() != '/') {
            storage->push_back('/');
        }
        storage->append(part);
    }
    return copied ? std::string_view(*storage) : path.substr(0, same);
}

bool same_path(std::string_view a, std::string_view b) {
    // The common case, a path spelled as it was given, needs no walk.
    if (a == b) {
        return true;
    }
    std::string a_storage;
    std::string b_storage;
    return canonical_path(a, &a_storage) == canonical_path(b, &b_storage);
}

}  // namespace vantu
