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

// The components of `path` joined by single separators: the one spelling
// that every path with those components shares, and so the path's
// identity (symbolic links are not resolved). A view of `path` when it
// starts with that spelling, else of `storage`, which then holds it.
std::string_view canonical_path(std::string_view path, std::string* storage);

// Whether two paths have the same canonical form.
bool same_path(std::string_view a, std::string_view b);

}  // namespace vantu
