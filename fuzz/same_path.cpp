// Component-wise path equality over arbitrary bytes.
//
// Input: two paths separated by the first NUL (the second may be absent).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "common/path.hpp"

namespace {

using vantu::same_path;

// The components as a list: "/" for a leading separator, "." for a leading
// "." component, then every component that is neither empty nor ".".
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '/') {
        parts.emplace_back("/");
    } else if (path == "." || path.substr(0, 2) == "./") {
        parts.emplace_back(".");
    }
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
    return parts;
}

std::string with_separators_doubled(std::string_view path) {
    std::string out;
    for (const char c : path) {
        out.push_back(c);
        if (c == '/') {
            out.push_back('/');
        }
    }
    return out;
}

void check_spellings_of(std::string_view path) {
    FUZZ_CHECK(same_path(path, path));
    const std::string doubled = with_separators_doubled(path);
    FUZZ_CHECK(same_path(path, doubled));
    FUZZ_CHECK(same_path(doubled, path));
    if (!path.empty()) {
        // Not for the empty path, which a separator would turn into the root.
        const std::string trailing = std::string(path) + "/";
        FUZZ_CHECK(same_path(path, trailing));
        FUZZ_CHECK(same_path(trailing, path));
        FUZZ_CHECK(same_path(doubled + "//", path));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = vantu::fuzz::as_text(data, size);
    const std::size_t nul = input.find('\0');
    const std::string_view a = input.substr(0, nul);
    const std::string_view b = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    check_spellings_of(a);
    check_spellings_of(b);
    const bool same = same_path(a, b);
    FUZZ_CHECK(same == same_path(b, a));
    FUZZ_CHECK(same == (components(a) == components(b)));
    // A canonical form is its own.
    std::string storage;
    const std::string a_form(vantu::canonical_path(a, &storage));
    FUZZ_CHECK(vantu::canonical_path(a_form, &storage) == a_form);
    return 0;
}
