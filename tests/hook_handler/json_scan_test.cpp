// The scanners over status-line input and settings text, and the check
// that settings text is JSON at all.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_scan.hpp"

namespace vantu::hook {
namespace {

using namespace std::string_literals;

struct StringCase {
    std::string_view text;
    std::optional<std::string> expected;
};

TEST(ExtractJsonString, FindsTheFirstKeyPatternAndItsStringValue) {
    const StringCase cases[] = {
        {R"({"a": "x"})", "x"},
        {"{\"a\":\t\n \"x\"}", "x"},
        {"{\"a\":\u00A0\u3000\u2028\"x\"}", "x"},  // multi-byte White_Space is skipped too
        {R"({"a" : "x"})", std::nullopt},          // nothing may stand before the colon
        {R"({"a":null,"b":{"a":"x"}})", std::nullopt},  // only the first occurrence counts
        {R"({"b":{"a":"x"},"a":"y"})", "x"},
        {R"({"ba":"x","a":"y"})", "y"},  // the quote before the key is part of the pattern
        {R"({"a":""})", ""s},
        {R"({"a":"x)", std::nullopt},
        {R"({"a":)", std::nullopt},
        {R"({"a":   )", std::nullopt},
        {R"({"b":"x"})", std::nullopt},
        {"", std::nullopt},
        {"{\"a\":\"tab\there \xC3\xA9\"}", "tab\there \xC3\xA9"},  // raw characters are kept
    };
    for (const StringCase& c : cases) {
        EXPECT_EQ(extract_json_string(c.text, "a"), c.expected) << c.text;
    }
}

TEST(ExtractJsonString, DecodesEscapeSequences) {
    const StringCase cases[] = {
        {R"({"a":"x\"y"})", "x\"y"},
        {R"({"a":"x\ny"})", "x\ny"},
        {R"({"a":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
        {R"({"a":"x\\"})", "x\\"},  // an escaped backslash does not escape the quote after it
        {R"({"a":"\u00e9\u00C9"})", "\xC3\xA9\xC3\x89"},
        {R"({"a":"\u20ac"})", "\xE2\x82\xAC"},
        {R"({"a":"\ud83d\ude00!"})", "\xF0\x9F\x98\x80!"},  // a surrogate pair is one character
        {R"({"a":"a\u0000b"})", "a\0b"s},
        {R"({"a":"printf \"%s\\n\" \"$X\""})", R"(printf "%s\n" "$X")"},
    };
    for (const StringCase& c : cases) {
        EXPECT_EQ(extract_json_string(c.text, "a"), c.expected) << c.text;
    }
}

TEST(ExtractJsonString, MalformedEscapeMakesTheValueAbsent) {
    const std::string_view cases[] = {
        R"({"a":"x\qy"})",          // unknown letter
        R"({"a":"\u12g4"})",        // bad hex digit
        R"({"a":"\u12"})",          // too few hex digits
        R"({"a":"\ud83d"})",        // lone high surrogate
        R"({"a":"\ud83dx"})",       // high surrogate followed by a plain character
        R"({"a":"\ud83d\u0041"})",  // high surrogate followed by a non-surrogate
        R"({"a":"\ud83d\ud83d"})",  // two high surrogates
        R"({"a":"\ude00"})",        // lone low surrogate
        R"({"a":"x\)",              // backslash at the very end
        R"({"a":"x\"})",            // the only quote after the opening one is escaped
    };
    for (const std::string_view text : cases) {
        EXPECT_EQ(extract_json_string(text, "a"), std::nullopt) << text;
    }
}

TEST(FindMatchingBrace, GivesTheByteOffsetOfTheClosingBrace) {
    struct Case {
        std::string_view text;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        {"{}", 1},
        {R"({"a":{"b":1}})", 12},
        {R"({"a":"}"})", 8},        // a brace inside a string is ignored
        {R"({"a":"\"}"})", 10},     // an escaped quote does not end the string
        {R"({"a":"\\"})", 9},       // an escaped backslash does not escape the quote
        {"{\"\xC3\xA9\":1}", 7},    // offsets count bytes
        {R"({"a":{}} tail })", 7},  // the walk ends at the first return to depth 0
        {R"(}{{})", 3},             // a brace below depth 0 does not end the walk
        {"", std::nullopt},
        {"{", std::nullopt},
        {R"({"a":1)", std::nullopt},
        {R"({"a":"})", std::nullopt},
        {R"(}{})", std::nullopt},
        {R"({\"})", std::nullopt},  // outside a string a backslash skips nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_matching_brace(c.text), c.expected) << c.text;
    }
}

TEST(ExtractJsonObject, ReturnsAViewOfTheObjectUnderTheKey) {
    const std::string text = R"({"m": {"id":"x"}, "z":1})";
    const std::optional<std::string_view> object = extract_json_object(text, "m");
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(*object, R"({"id":"x"})");
    EXPECT_EQ(object->data(), text.data() + text.find("{\"id\""));  // a view, not a copy

    struct Case {
        std::string_view text;
        std::optional<std::string_view> expected;
    };
    const Case cases[] = {
        {R"({"m":{"a":"}"}})", R"({"a":"}"})"},
        {"{\"m\":\n\t{\"a\":{\"b\":{}}},\"n\":{}}", R"({"a":{"b":{}}})"},
        {R"({"m":"x"})", std::nullopt},
        {R"({"m":5})", std::nullopt},
        {R"({"m":[{}]})", std::nullopt},
        {R"({"m":{"id":"x")", std::nullopt},
        {R"({"m":)", std::nullopt},
        {R"({"m":1,"x":{"m":{}}})", std::nullopt},  // only the first occurrence counts
        {R"({"n":{}})", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extract_json_object(c.text, "m"), c.expected) << c.text;
    }
}

TEST(ExtractJsonUint, ReadsTheLeadingDigitsIntoSixtyFourBits) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {R"("n": 128000)", 128000},
        {R"("n":128000.5)", 128000},
        {R"("n": 0128000)", 128000},
        {R"("n": 0)", 0},
        {R"("n": 1e6)", 1},
        {"\"n\":\u2028 42}", 42},
        {R"("n": 18446744073709551615)", UINT64_C(18446744073709551615)},
        {R"("n": 00000000000000000000018446744073709551615)", UINT64_C(18446744073709551615)},
        {R"("n": 18446744073709551609)", UINT64_C(18446744073709551609)},
        {R"("n": 18446744073709551616)", std::nullopt},
        {R"("n": 18446744073709551620)", std::nullopt},
        {R"("n": 99999999999999999999)", std::nullopt},
        {R"("n": 184467440737095516150)", std::nullopt},
        {R"("n": -5)", std::nullopt},
        {R"("n": +5)", std::nullopt},
        {R"("n": "128000")", std::nullopt},
        {R"("n": null)", std::nullopt},
        {R"("n":)", std::nullopt},
        {R"("m": 5)", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extract_json_uint(c.text, "n"), c.expected) << c.text;
    }
}

struct TextCase {
    std::string_view text;
    std::optional<std::size_t> error;
};

TEST(JsonTextError, WholeJsonTextHasNone) {
    const std::string_view texts[] = {
        R"({"originalStatusLine":"echo hi","theme":"dark"})",
        " \t\r\n{ \"a\" : [ 1 , -0.5e+3 , 2E-7 , 0 , 10 ] , \"b\" : { } , \"c\" : [ ] }\n",
        R"([true,false,null,"",{"":{"":[[]]}}])",
        R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")",
        R"("\ud83d")",  // a lone surrogate is grammatical, though no character
        "\"\xC3\xA9\x7f\"",
        "-0",
        "123",
        "1.25e10",
        "null",
        "{\"a\":{\"a\":{}}}",
    };
    for (const std::string_view text : texts) {
        EXPECT_EQ(json_text_error(text), std::nullopt) << text;
    }
}

TEST(JsonTextError, NamesTheFirstByteThatIsNotJson) {
    const TextCase cases[] = {
        {R"({"originalStatusLine":"echo hi",})", 32},  // a trailing comma in an object
        {"[1,2,]", 5},                                 // and in an array
        {R"({"a":1 "b":2})", 7},                       // a missing comma
        {R"({"a" 1})", 5},                             // a missing colon
        {R"({a:1})", 1},                               // a bare name
        {R"({'a':1})", 1},
        {R"({"a":1}})", 7},                            // a stray closer after the value
        {R"({"a":1] )", 6},                            // the wrong closer
        {R"([1}])", 2},
        {R"({"a":1} {"b":2})", 8},                     // two values
        {"// note\n{}", 0},
        {"\xEF\xBB\xBF{}", 0},                         // a byte order mark is not JSON text
        {"\x0c{}", 0},                                  // nor is a form feed a blank
        {"{\"a\":\"tab\there\"}", 9},               // a raw control character in a string
        {R"("\x")", 2},                                // an unknown escape
        {R"("\u12G4")", 5},                            // a bad hex digit
        {"01", 1},                                     // a leading zero
        {"-a", 1},
        {"+1", 0},
        {"1.e5", 2},
        {".5", 0},
        {"1e+", 3},                                    // ends where a digit must come
        {"1ex", 2},
        {"nul", 3},
        {"nulL", 3},
        {"True", 0},
        {"NaN", 0},
        {R"({"a":tru })", 8},
        // Where the text ends early, its length.
        {"", 0},
        {"  \n", 3},
        {"{", 1},
        {R"({"a")", 4},
        {R"({"a":)", 5},
        {R"({"a":"x)", 7},
        {R"({"a":"x\)", 8},
        {R"({"a":[1,)", 8},
        {R"([[[)", 3},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(json_text_error(c.text), c.error) << c.text;
    }
}

// No nesting, however deep, is walked by recursion; a deep text that is
// whole is JSON, one cut short ends at its length.
TEST(JsonTextError, DeepNestingIsWalkedWithoutRecursion) {
    constexpr std::size_t depth = 4 * 1024 * 1024;
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(json_text_error(arrays), std::nullopt);
    arrays.pop_back();
    EXPECT_EQ(json_text_error(arrays), arrays.size());
    std::string objects;
    objects.reserve(depth * 6);
    for (std::size_t i = 0; i < depth; ++i) {
        objects += "{\"a\":";
    }
    objects += "1";
    objects.append(depth, '}');
    EXPECT_EQ(json_text_error(objects), std::nullopt);
    EXPECT_EQ(json_text_error(std::string(depth, '[') + "1" + std::string(depth - 1, ']') + "}"),
              2 * depth);
}

}  // namespace
}  // namespace vantu::hook
