// UTF-8 validation, white-space trimming and lossy conversion.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace {

using namespace std::string_literals;

TEST(Utf8Validation, AcceptsWellFormedAndRejectsEveryIllFormedKind) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", true},
        {"\xED\x9F\xBF", true},              // U+D7FF, just below the surrogates
        {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
        {"nul\0inside"s, true},
        {"\x80", false},                     // lone continuation byte
        {"\xC0\xAF", false},                 // overlong "/"
        {"\xE0\x80\xAF", false},             // overlong three-byte form
        {"\xED\xA0\x80", false},             // surrogate U+D800
        {"\xF4\x90\x80\x80", false},         // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xC3", false},                     // truncated at the end
        {"\xE2\x9C", false},
        {"ok\xFF", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vantu::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

// Long runs of ASCII are checked a block at a time: a sequence anywhere in
// or across a block, and at the very end, is still judged by the same rules.
TEST(Utf8Validation, JudgesASequenceAtEveryPlaceInALongAsciiRun) {
    struct Sequence {
        std::string bytes;
        bool valid;
    };
    const std::vector<Sequence> sequences = {
        {"\xC3\xA9", true},      {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
        {"\x80", false},          {"\xC0\xAF", false},     {"\xED\xA0\x80", false},
        {"\xFF", false},          {"\xE2\x82", false},
    };
    for (const Sequence& sequence : sequences) {
        for (std::size_t length : {63u, 64u, 65u, 130u, 200u}) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text(length, 'a');
                text.insert(at, sequence.bytes);
                ASSERT_EQ(vantu::is_valid_utf8(text), sequence.valid)
                    << testing::PrintToString(sequence.bytes) << " at " << at << " of " << length;
            }
        }
    }
}

TEST(WhiteSpaceTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\n\v\f\r x \r\n", "x"},
        {"\xC2\xA0x\xC2\x85", "x"},                          // NO-BREAK SPACE, NEXT LINE
        {"\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},      // OGHAM SPACE MARK, U+2000, U+200A
        {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF", "x"},      // LINE/PARAGRAPH SEPARATOR, U+202F
        {"\xE2\x81\x9Fx\xE3\x80\x80", "x"},                  // U+205F, IDEOGRAPHIC SPACE
        {"a b", "a b"},                                      // inner blanks stay
        {"\x1Cx\x1F", "\x1Cx\x1F"},                          // information separators are not White_Space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // ZERO WIDTH SPACE is not either
        {"\xE2\x80\x8Bx\xC2\xA0", "\xE2\x80\x8Bx"},
        {"x\xC3\xA0", "x\xC3\xA0"},                          // a letter ending in 0xA0 is no space
        {" \xC2\xA0 ", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vantu::trim(c.text), c.trimmed) << testing::PrintToString(c.text);
    }
    EXPECT_EQ(vantu::trim_start(" \xE3\x80\x80x "), "x ");
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"/home/caf\xC3\xA9", "/home/caf\xC3\xA9"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x9C" "x", r + "x"},                  // truncated sequence: one replacement
        {"\xF0\x9F\x98", r},                        // truncated at the end
        {"\xC0\xAF", r + r},                        // overlong lead is invalid on its own
        {"\xED\xA0\x80", r + r + r},                // surrogate: each byte separately
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\x80\x80", r + r},
    };
    for (const Case& c : cases) {
        const std::string text = vantu::to_utf8_lossy(c.bytes);
        EXPECT_EQ(text, c.text) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(vantu::is_valid_utf8(text));
    }
}

}  // namespace
