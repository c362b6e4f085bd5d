// Splicing members into a hook event.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "field_splice.hpp"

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

TEST(FieldSplice, EveryMemberAndAllTheRestArriveHoweverManyMembers) {
    const std::initializer_list<std::string_view> members = {R"("m1":1)", R"("m2":2)", R"("m3":3)", R"("m4":4)",
                                                             R"("m5":5)"};
    EXPECT_EQ(vantu::hook::splice_members(R"({"a":1,"b":2})", members).joined(),
              R"({"m1":1,"m2":2,"m3":3,"m4":4,"m5":5,"a":1,"b":2})");
    EXPECT_EQ(vantu::hook::splice_members("{ }", members).joined(), R"({"m1":1,"m2":2,"m3":3,"m4":4,"m5":5})");
}

}  // namespace
