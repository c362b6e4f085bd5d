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

// Orders paths by their components (see PathComponents), as -1, 0 or 1: a
// path comes before the paths it is a leading part of. Symbolic links are
// not resolved.
int compare_paths(std::string_view a, std::string_view b);

// Whether two paths have the same components: compare_paths gives 0.
bool same_path(std::string_view a, std::string_view b);

// The components of `path` joined by single separators: the one spelling
// that every path with those components shares. A view of `path` when it
// starts with that spelling, else of `storage`, which then holds it.
std::string_view canonical_path(std::string_view path, std::string* storage);

}  // namespace vantu
