// The socket registry as text: parsing, path comparison and pruning.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/path.hpp"
#include "registry.hpp"

namespace {

TEST(SamePath, ComparesComponentByComponent) {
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
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vantu::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(vantu::same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
        std::string a_storage;
        std::string b_storage;
        const std::string_view a = vantu::canonical_path(c.a, &a_storage);
        const std::string_view b = vantu::canonical_path(c.b, &b_storage);
        EXPECT_EQ(a == b, c.same) << "canonical " << a << " vs " << b;
    }
}

TEST(RegistryText, ParsesTrimmedNonBlankLinesInOrder) {
    using Entries = std::vector<std::string>;
    EXPECT_EQ(vantu::hook::parse_registry("  /a.sock  \r\n\n\n/b.sock"), (Entries{"/a.sock", "/b.sock"}));
    EXPECT_EQ(vantu::hook::parse_registry(" \n\t\n\xE3\x80\x80\n"), Entries{});
    EXPECT_EQ(vantu::hook::parse_registry("#c\n/a\n/a\n"), (Entries{"#c", "/a", "/a"}));
    EXPECT_EQ(vantu::hook::parse_registry("\xEF\xBB\xBF/a"), Entries{"\xEF\xBB\xBF/a"});
}

TEST(RegistryText, PruningRemovesEveryStaleLineAndNormalises) {
    using vantu::hook::prune_registry_text;
    EXPECT_EQ(prune_registry_text("/a.sock\n/b.sock\n", {"/a.sock"}), "/b.sock\n");
    EXPECT_EQ(prune_registry_text("/a\n /b \r\n\n/a\n/c", {"/a"}), "/b\n/c\n");
    EXPECT_EQ(prune_registry_text("/run/x//a.sock/\n/b\n", {"/run/x/a.sock"}), "/b\n");
    EXPECT_EQ(prune_registry_text("  /b\r\n\n", {"/gone"}), "/b\n");
    EXPECT_EQ(prune_registry_text("/a\n/a\n", {"/a", "/a"}), "");
}

TEST(RegistryText, StaleSpellingOfAnAliveSocketRemovesOnlyThatSpelling) {
    using vantu::hook::prune_registry_text;
    const std::string text = "/r/h.sock\n/r//h.sock/\n/r/./h.sock\n/r//h.sock/\n/r/d.sock\n";
    // Nothing alive: every spelling of a stale path goes.
    EXPECT_EQ(prune_registry_text(text, {"/r//h.sock/"}), "/r/d.sock\n");
    // Another spelling answered: only the failing one goes, however often.
    EXPECT_EQ(prune_registry_text(text, {"/r//h.sock/"}, {"/r/h.sock"}), "/r/h.sock\n/r/./h.sock\n/r/d.sock\n");
    EXPECT_EQ(prune_registry_text(text, {"/r//h.sock/", "/r/d.sock"}, {"/r/./h.sock"}),
              "/r/h.sock\n/r/./h.sock\n");
    // An alive path that is not stale changes nothing.
    EXPECT_EQ(prune_registry_text(text, {"/r/d.sock"}, {"/r/h.sock"}),
              "/r/h.sock\n/r//h.sock/\n/r/./h.sock\n/r//h.sock/\n");
}

// Paths whose bytes order differently from their components ("a" before
// "a-b" before "a/b" by components, "a-b" before "a/b" before "ab" by bytes),
// each spelled plainly and otherwise, absolute and relative: pruning any
// stale subset must remove exactly the lines that are the same path as one
// of them, as a line-by-line comparison with every stale path says.
TEST(RegistryText, PruningFindsEverySpellingWhateverTheirOrder) {
    const std::vector<std::string> names = {"a", "a-b", "a/b", "ab", "a!", "a/-", "a/b/c", "a0", "!a", "-a", "..", ".a"};
    std::vector<std::string> lines;
    for (const std::string& name : names) {
        for (const std::string& form : {"/r/" + name, "/r//" + name + "/", "/r/./" + name, "r/" + name, "./r/" + name,
                                         "-/" + name, "/" + name}) {
            lines.push_back(form);
        }
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    for (std::size_t step = 1; step <= 7; ++step) {
        for (std::size_t offset = 0; offset < step; ++offset) {
            std::vector<std::string_view> stale;
            for (std::size_t i = offset; i < lines.size(); i += step) {
                stale.emplace_back(lines[i]);
            }
            std::string expected;
            for (const std::string& line : lines) {
                bool gone = false;
                for (const std::string_view path : stale) {
                    gone = gone || vantu::same_path(line, path);
                }
                if (!gone) {
                    expected += line + "\n";
                }
            }
            EXPECT_EQ(vantu::hook::prune_registry_text(text, stale), expected) << "every " << step << " from " << offset;
        }
    }
}

}  // namespace
