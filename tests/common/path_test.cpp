// Joining path parts, and the one spelling of a path.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/path.hpp"

namespace {

// An empty left part must not gain a separator: "" with "vantu-1000" would become "/vantu-1000",
// turning a relative name into an absolute path.
TEST(PathJoining, InsertsOneSeparatorUnlessLeftIsEmptyOrEndsInOne) {
    EXPECT_EQ(vantu::join_path("/tmp", "vantu-1000"), "/tmp/vantu-1000");
    EXPECT_EQ(vantu::join_path("/var/tmp/", "vantu-1000"), "/var/tmp/vantu-1000");
    EXPECT_EQ(vantu::join_path("", "vantu-1000"), "vantu-1000");
    // Joining does not tidy: slashes already in the left part are kept as they are.
    EXPECT_EQ(vantu::join_path("a//", "b"), "a//b");
}

TEST(AbsolutePath, OnlyAPresentValueStartingWithASlash) {
    using std::nullopt;
    // An unset value and an empty one are separate rows, and neither is absolute. Leading blanks
    // are not trimmed, so " /tmp" is relative.
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {"/", true}, {"/tmp", true}, {"//x", true}, {nullopt, false}, {"", false}, {"tmp", false}, {"./tmp", false},
        {" /tmp", false},
    };
    for (const auto& [path, absolute] : cases) {
        EXPECT_EQ(vantu::is_absolute_path(path), absolute) << path.value_or("(unset)");
    }
}

// Repeated and trailing slashes drop out, as does a "." component unless it leads a relative path.
// ".." is kept as written, because through a symbolic link "/run/x/.." need not be "/run".
TEST(SamePath, IsEqualityOfCanonicalForms) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"/run/x/a.sock", "/run/x/a.sock", true},
        {"/run/x//a.sock/", "/run/x/a.sock", true},
        {"/run/./x/a.sock", "/run/x/a.sock", true},
        {"//run/x/a.sock", "/run/x/a.sock", true},
        {"a/./b", "a/b", true},
        {"./a", "./a//", true},
        {"./a", "a", false},           // a leading "." is a component of its own
        {"/a", "a", false},
        {"/run/x/../a.sock", "/run/a.sock", false},
        {"/run/x/a.sock", "/run/x/b.sock", false},
        {"/run/x", "/run/x/a.sock", false},
        {"", "", true},
        {"/", "//", true},
        {"/run/x/.", "/run/x", true},
        {"/run/x/a.sock", "/run/x/a.sockx", false},  // one spelling a prefix of the other
        {"/run/x/ab", "/run/xa/b", false},            // same bytes, other components
        {".", "./", true},
        {".", "", false},
        {"./.", ".", true},
        {".//a", "./a", true},
        {"/.", "/", true},
        {"/run/.x", "/run/.x/", true},  // a name that starts with "." is no "." component
        {"/run/.x", "/run/x", false},
        {"a/..", "a/../", true},
        {"a/..", "a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vantu::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
        // Both orders are tried, since a comparison that stops where its first argument ends would
        // accept "/run/x" against "/run/x/a.sock" one way round only.
        EXPECT_EQ(vantu::same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
        // The returned views may point into these strings, so each path needs its own, alive until
        // the comparison below.
        std::string a_storage;
        std::string b_storage;
        const std::string_view a = vantu::canonical_path(c.a, &a_storage);
        const std::string_view b = vantu::canonical_path(c.b, &b_storage);
        // This holds same_path to its definition: it must agree with comparing the two canonical
        // forms on every row.
        EXPECT_EQ(a == b, c.same) << "canonical " << a << " vs " << b;
    }
}

TEST(CanonicalPath, JoinsTheComponentsBySingleSeparators) {
    // Something remains of any path that is not empty: "/." shrinks to "/" and "./." to ".", while
    // "" stays "". In "a/./b/." both dots go, leaving "a/b".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/run/x/a.sock", "/run/x/a.sock"}, {"/run/x//a.sock/", "/run/x/a.sock"}, {"//run/./x", "/run/x"},
        {"./a//", "./a"},   {"a/./b/.", "a/b"}, {"/run/x/", "/run/x"}, {"/", "/"}, {"/.", "/"}, {"./.", "."}, {"", ""},
        {"a/../b", "a/../b"},
    };
    for (const auto& [path, form] : cases) {
        std::string storage;
        EXPECT_EQ(vantu::canonical_path(path, &storage), form) << path;
    }
}

}  // namespace
