// Splicing members into a hook event.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "field_splice.hpp"

namespace {

using vantu::hook::Payload;
using vantu::hook::splice_members;

// The payload's pieces as one text, as they go out.
std::string joined(const Payload& payload) {
    // The pieces are appended in the order the payload lists them, so a piece out of place shows
    // up as wrong text.
    std::string text;
    for (const std::string_view piece : payload.pieces()) {
        text += piece;
    }
    return text;
}

// The spliced text, checked against the size the payload reports (the
// "sending N bytes" a run prints).
std::string spliced(std::string_view event, std::initializer_list<std::string_view> members) {
    const Payload payload = splice_members(event, members);
    const std::string text = joined(payload);
    EXPECT_EQ(payload.size(), text.size()) << event;
    return text;
}

// The members go right behind the first brace wherever it stands, even inside an array or after
// other text, and an event without a brace stays as it is.
TEST(FieldSplice, PutsTheMemberAfterTheFirstBrace) {
    const std::string pid = "\"claude_pid\":812";
    struct Case {
        std::string event;
        std::string payload;
    };
    // A comma follows the member unless only blanks stand between the brace and a closing one. So
    // "{ }" gets none and loses its blank, while "abc{", which never closes, does get one.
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
        {"", ""},
        {R"({"s":"{"})", R"({"claude_pid":812,"s":"{"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spliced(c.event, {pid}), c.payload) << c.event;
    }
}

// Members keep the order they are given in, with a comma between them, and the comma before the
// rest of the event depends only on whether the object was empty.
TEST(FieldSplice, IgnoreMarkerLandsInFrontOfClaudePid) {
    const std::string pid = "\"claude_pid\":812";
    const std::string marker = "\"vantu_ignore\":true";
    EXPECT_EQ(spliced(R"({"a":1})", {marker, pid}), R"({"vantu_ignore":true,"claude_pid":812,"a":1})");
    EXPECT_EQ(spliced("{}", {marker, pid}), R"({"vantu_ignore":true,"claude_pid":812})");
}

// Each splice lands at the very front, so the last member has to go in first. From "{ }", the pid
// gives {"claude_pid":812}, and the marker then goes in before it with a comma, just as one call
// with both does.
TEST(FieldSplice, SeveralMembersEqualSplicingThemOneByOneInReverse) {
    const std::string pid = "\"claude_pid\":812";
    const std::string marker = "\"vantu_ignore\":true";
    for (const std::string event : {R"({"a":1})", "{ }", "x{}y", "abc{", "hello", "{\n  \"a\": 1\n}", ""}) {
        const std::string with_pid = spliced(event, {pid});
        EXPECT_EQ(spliced(event, {marker, pid}), spliced(with_pid, {marker})) << event;
    }
}

TEST(FieldSplice, EveryMemberAndAllTheRestArriveHoweverManyMembers) {
    // The views point at string literals and the named list keeps its array alive, so both calls
    // below can use it.
    const std::initializer_list<std::string_view> members = {R"("m1":1)", R"("m2":2)", R"("m3":3)", R"("m4":4)",
                                                             R"("m5":5)"};
    EXPECT_EQ(spliced(R"({"a":1,"b":2})", members), R"({"m1":1,"m2":2,"m3":3,"m4":4,"m5":5,"a":1,"b":2})");
    EXPECT_EQ(spliced("{ }", members), R"({"m1":1,"m2":2,"m3":3,"m4":4,"m5":5})");
}

}  // namespace
