#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/decimal.hpp"
#include "common/runtime_dir.hpp"
#include "field_splice.hpp"
#include "registry.hpp"
#include "socket_delivery.hpp"

namespace {

using vantu::hook::splice_member;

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

TEST(FieldSplice, IgnoreMarkerLandsInFrontOfClaudePid) {
    const std::string with_pid = splice_member(R"({"a":1})", "\"claude_pid\":812");
    EXPECT_EQ(splice_member(with_pid, "\"vantu_ignore\":true"), R"({"vantu_ignore":true,"claude_pid":812,"a":1})");
    const std::string empty_with_pid = splice_member("{}", "\"claude_pid\":812");
    EXPECT_EQ(splice_member(empty_with_pid, "\"vantu_ignore\":true"), R"({"vantu_ignore":true,"claude_pid":812})");
}

TEST(FieldSplice, SeveralMembersEqualSplicingThemOneByOneInReverse) {
    const std::string pid = "\"claude_pid\":812";
    const std::string marker = "\"vantu_ignore\":true";
    for (const std::string event : {R"({"a":1})", "{ }", "x{}y", "abc{", "hello", "{\n  \"a\": 1\n}", ""}) {
        const std::string one_by_one = splice_member(splice_member(event, pid), marker);
        EXPECT_EQ(vantu::hook::splice_members(event, {marker, pid}).joined(), one_by_one) << event;
        EXPECT_EQ(vantu::hook::splice_members(event, {pid}).size(), splice_member(event, pid).size()) << event;
    }
}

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
        EXPECT_EQ(vantu::hook::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(vantu::hook::same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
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
        EXPECT_EQ(vantu::runtime_dir_path(vantu::temp_base(c.tmpdir, c.tmp), 1000), c.dir);
    }
}

}  // namespace
