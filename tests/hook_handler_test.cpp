/*
 * Checks the small text and path functions of the hook handler, mostly with tables of input and
 * expected result. An event's text gets members spliced in, the ignore marker's value is judged, a
 * data directory is searched for, socket paths are compared, the registry text is parsed and
 * pruned, and a runtime directory is chosen. Only the data directory test touches the file system,
 * inside a TempDir of its own. The tests share no state, and EXPECT macros let a loop go on to its
 * next row after a failure.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/decimal.hpp"
#include "common/runtime_dir.hpp"
#include "data_directory.hpp"
#include "field_splice.hpp"
#include "harness.hpp"
#include "hook_mode.hpp"
#include "registry.hpp"
#include "socket_delivery.hpp"

namespace {

using vantu::hook::splice_member;

// Splicing works on the text and parses no JSON: the first brace anywhere is the place, even in
// "abc{", where the member's comma is left dangling. The comma is left out only when nothing but
// blanks stands between that brace and a "}", and then the whole text becomes the new object. Text
// without a brace comes back as it was.
TEST(FieldSplice, PutsTheMemberAfterTheFirstBrace) {
    const std::string pid = "\"claude_pid\":812";
    struct Case {
        std::string event;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {R"({"a":1})", R"({"claude_pid":812,"a":1})"},
        {"{}", R"({"claude_pid":812})"},
        {"{ }", R"({"claude_pid":812})"},
        {"{\xC2\xA0\n}", R"({"claude_pid":812})"},          // Unicode blanks before "}" count
        {"x{}y", R"({"claude_pid":812})"},                   // text around an empty object is dropped
        {R"([{"a":1}])", R"([{"claude_pid":812,"a":1}])"},
        {R"(note {"a":1})", R"(note {"claude_pid":812,"a":1})"},
        {"{\n  \"a\": 1\n}", "{\"claude_pid\":812,\n  \"a\": 1\n}"},  // layout kept
        {"abc{", R"(abc{"claude_pid":812,)"},
        {"hello", "hello"},
        {R"({"s":"{"})", R"({"claude_pid":812,"s":"{"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splice_member(c.event, pid), c.payload) << c.event;
    }
}

// Each splice goes right after the brace, so the member spliced last stands first. For "{}" the
// first splice leaves a non-empty object, and the second must therefore add a comma.
TEST(FieldSplice, IgnoreMarkerLandsInFrontOfClaudePid) {
    const std::string with_pid = splice_member(R"({"a":1})", "\"claude_pid\":812");
    EXPECT_EQ(splice_member(with_pid, "\"vantu_ignore\":true"), R"({"vantu_ignore":true,"claude_pid":812,"a":1})");
    const std::string empty_with_pid = splice_member("{}", "\"claude_pid\":812");
    EXPECT_EQ(splice_member(empty_with_pid, "\"vantu_ignore\":true"), R"({"vantu_ignore":true,"claude_pid":812})");
}

TEST(FieldSplice, SeveralMembersEqualSplicingThemOneByOneInReverse) {
    const std::string pid = "\"claude_pid\":812";
    const std::string marker = "\"vantu_ignore\":true";
    // The list names the members in output order; one by one they must be spliced from last to
    // first to give the same text. The rows include an event without a brace and an empty one,
    // where nothing may be added.
    for (const std::string event : {R"({"a":1})", "{ }", "x{}y", "abc{", "hello", "{\n  \"a\": 1\n}", ""}) {
        const std::string one_by_one = splice_member(splice_member(event, pid), marker);
        EXPECT_EQ(vantu::hook::splice_members(event, {marker, pid}).joined(), one_by_one) << event;
        // size() has to agree with the length of the real text, also when blanks or surrounding
        // text are dropped: "x{}y" counts as the new object alone.
        EXPECT_EQ(vantu::hook::splice_members(event, {pid}).size(), splice_member(event, pid).size()) << event;
    }
}

TEST(FieldSplice, EveryMemberAndAllTheRestArriveHoweverManyMembers) {
    // The views point at string literals and the list's array lives as long as this variable, so
    // both calls below may read it.
    const std::initializer_list<std::string_view> members = {R"("m1":1)", R"("m2":2)", R"("m3":3)", R"("m4":4)",
                                                             R"("m5":5)"};
    EXPECT_EQ(vantu::hook::splice_members(R"({"a":1,"b":2})", members).joined(),
              R"({"m1":1,"m2":2,"m3":3,"m4":4,"m5":5,"a":1,"b":2})");
    EXPECT_EQ(vantu::hook::splice_members("{ }", members).joined(), R"({"m1":1,"m2":2,"m3":3,"m4":4,"m5":5})");
}

TEST(IgnoreMarker, OnlyExactlyTrueOrOneAsksForIt) {
    using std::nullopt;
    // The value is compared as it stands, without trimming or folding case, and an unset variable
    // gives the same answer as an empty one.
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {"true", true}, {"1", true}, {nullopt, false}, {"", false},
        {"TRUE", false}, {"yes", false}, {" 1", false}, {"true ", false},
    };
    for (const auto& [value, requested] : cases) {
        EXPECT_EQ(vantu::hook::ignore_marker_requested(value), requested) << value.value_or("(unset)");
    }
}

// The handler's own directory is tried first, then the one below XDG_DATA_HOME, or below HOME's
// .local/share when XDG_DATA_HOME is unset, empty or relative. Without an absolute HOME even a
// usable XDG_DATA_HOME finds nothing.
TEST(DataDirectory, FirstAbsoluteCandidateHoldingSettingsDecides) {
    using std::nullopt;
    const vantu::test::TempDir root;
    const auto dir_with_settings = [&](const std::string& path) {
        std::string built;
        // Makes the parents from the top down: for "home/.local/share/rel" the slashes give
        // "home", "home/.local" and "home/.local/share" before the full path is made.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            vantu::test::make_dir(root / path.substr(0, slash));
        }
        vantu::test::make_dir(root / path);
        vantu::test::write_file(root / (path + "/settings.json"), "{}");
        return root / path;
    };
    const std::string own = dir_with_settings("own");
    vantu::test::make_dir(root / "empty");
    const std::string release = dir_with_settings("home/.local/share/rel");
    const std::string xdg_dev = dir_with_settings("xdg/dev");
    const std::string home = root / "home";
    const std::string xdg = root / "xdg";
    // A directory named settings.json counts: its failure to read comes later.
    const std::string odd = root / "odd";
    vantu::test::make_dir(odd);
    vantu::test::make_dir(odd + "/settings.json");
    const std::string empty = root / "empty";

    struct Case {
        const char* name;
        vantu::hook::DataDirectoryEnv env;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases = {
        {"own directory first", {own, xdg, home}, own},
        {"own without settings", {empty, nullopt, home}, release},
        {"own relative", {"own", nullopt, home}, release},
        {"XDG_DATA_HOME chosen", {nullopt, xdg, home}, xdg_dev},
        {"XDG_DATA_HOME empty", {nullopt, "", home}, release},
        {"XDG_DATA_HOME relative", {nullopt, "xdg", home}, release},
        {"no HOME", {nullopt, xdg, nullopt}, nullopt},
        {"relative HOME", {nullopt, xdg, "home"}, nullopt},
        {"empty HOME", {nullopt, nullopt, ""}, nullopt},
        {"settings.json a directory", {odd, nullopt, nullopt}, odd},
        {"nothing anywhere", {empty, empty, empty}, nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vantu::hook::find_data_directory(c.env, "rel", "dev"), c.found) << c.name;
    }
}

// The comparison is by text alone, so ".." is not resolved: "/run/x/../a.sock" differs from
// "/run/a.sock". Repeated slashes, trailing slashes and inner "." components do not count.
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
    };
    for (const Case& c : cases) {
        // Compared in both orders, since the answer must not depend on which path comes first.
        EXPECT_EQ(vantu::hook::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(vantu::hook::same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

TEST(RegistryText, ParsesTrimmedNonBlankLinesInOrder) {
    using Entries = std::vector<std::string>;
    EXPECT_EQ(vantu::hook::parse_registry("  /a.sock  \r\n\n\n/b.sock"), (Entries{"/a.sock", "/b.sock"}));
    // The three bytes are U+3000, a blank outside ASCII, so a line holding just that is blank too.
    EXPECT_EQ(vantu::hook::parse_registry(" \n\t\n\xE3\x80\x80\n"), Entries{});
    // A "#" starts no comment here, and duplicates stay.
    EXPECT_EQ(vantu::hook::parse_registry("#c\n/a\n/a\n"), (Entries{"#c", "/a", "/a"}));
    // A byte order mark is not a blank: it stays part of the path.
    EXPECT_EQ(vantu::hook::parse_registry("\xEF\xBB\xBF/a"), Entries{"\xEF\xBB\xBF/a"});
}

TEST(RegistryText, PruningRemovesEveryStaleLineAndNormalises) {
    using vantu::hook::prune_registry_text;
    EXPECT_EQ(prune_registry_text("/a.sock\n/b.sock\n", {"/a.sock"}), "/b.sock\n");
    // Both "/a" lines go, " /b \r" is trimmed to "/b", the blank line disappears and the last line
    // gains its newline.
    EXPECT_EQ(prune_registry_text("/a\n /b \r\n\n/a\n/c", {"/a"}), "/b\n/c\n");
    // Stale paths match by component, as in same_path, not byte for byte.
    EXPECT_EQ(prune_registry_text("/run/x//a.sock/\n/b\n", {"/run/x/a.sock"}), "/b\n");
    // Nothing matches here, yet the text is still normalised.
    EXPECT_EQ(prune_registry_text("  /b\r\n\n", {"/gone"}), "/b\n");
    EXPECT_EQ(prune_registry_text("/a\n/a\n", {"/a", "/a"}), "");
}

TEST(RuntimeDirPath, ChoosesTheFirstAbsoluteOfTmpdirAndTmpElseSlashTmp) {
    using std::nullopt;
    const std::string name = "vantu-1000";
    struct Case {
        std::optional<std::string_view> tmpdir;
        std::optional<std::string_view> tmp;
        std::string dir;
    };
    const std::vector<Case> cases = {
        {nullopt, nullopt, "/tmp/" + name},
        {"/var/tmp/", nullopt, "/var/tmp/" + name},
        {"/x", "/y", "/x/" + name},
        {nullopt, "/y", "/y/" + name},
        {"/a//b/../", nullopt, "/a//b/../" + name},
        // Empty or relative values count as unset: the working directory
        // must not decide where events go.
        {"", "/y", "/y/" + name},
        {"", nullopt, "/tmp/" + name},
        {"rel", "", "/tmp/" + name},
        {nullopt, "./t", "/tmp/" + name},
    };
    for (const Case& c : cases) {
        // temp_base picks the directory and runtime_dir_path appends the name made from the id,
        // with a single slash between them even if the directory ends in one.
        EXPECT_EQ(vantu::runtime_dir_path(vantu::temp_base(c.tmpdir, c.tmp), 1000), c.dir);
    }
}

}  // namespace
