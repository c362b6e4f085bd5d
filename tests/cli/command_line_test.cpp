// Parsing the launcher command line.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"

namespace {

using namespace vantu::cli;
using std::nullopt;
using Opt = std::optional<std::string>;

// Runs the launcher's command-line parser over a table of word lists and checks the text shown for
// a word it rejects. Each row gives the words, the expected reason for stopping and the expected
// options, and one loop parses every row and compares. Words are taken left to right: an option
// consumes the word after it, a plain word becomes the path, and the first help, version or
// unacceptable word decides the outcome. What is compared depends on that outcome, so not every
// column counts in every row.
struct ParseCase {
    const char* name;
    // The program's own name is not among them: {"proj"} yields the path "proj".
    std::vector<std::string_view> words;
    ParseStop stop;
    // nullopt means not given, which the rows keep apart from an empty string that was given.
    Opt path;
    Opt provider;
    Opt model;
    std::string bad_word;
};

TEST(ParseCommandLine, TableOfCommandLines) {
    // An option takes the next word whatever it looks like, so in {"-p", "--weird", "-m", "-p"}
    // the provider is "--weird" and the model "-p". An option with no word after it changes
    // nothing: {"-p", "a", "dir", "-p"} still has provider "a".
    const std::vector<ParseCase> cases = {
        {"nothing", {}, ParseStop::none, nullopt, nullopt, nullopt, ""},
        {"path only", {"proj"}, ParseStop::none, "proj", nullopt, nullopt, ""},
        {"empty word is a path", {""}, ParseStop::none, "", nullopt, nullopt, ""},
        {"all three, options first", {"-p", "claude", "--model", "opus", "dir"}, ParseStop::none, "dir", "claude", "opus", ""},
        {"all three, path first", {"dir", "--provider", "gemini", "-m", "sonnet"}, ParseStop::none, "dir", "gemini", "sonnet", ""},
        {"path between options", {"-m", "x", "dir", "-p", "y"}, ParseStop::none, "dir", "y", "x", ""},
        {"later provider replaces earlier", {"-p", "a", "--provider", "b"}, ParseStop::none, nullopt, "b", nullopt, ""},
        {"trailing -p dropped", {"-p"}, ParseStop::none, nullopt, nullopt, nullopt, ""},
        {"trailing -p keeps earlier", {"-p", "a", "dir", "-p"}, ParseStop::none, "dir", "a", nullopt, ""},
        {"trailing --model keeps earlier", {"-m", "a", "--model"}, ParseStop::none, nullopt, nullopt, "a", ""},
        {"empty provider", {"-p", ""}, ParseStop::none, nullopt, "", nullopt, ""},
        {"empty model and empty path", {"-m", "", ""}, ParseStop::none, "", nullopt, "", ""},
        {"value -h is a model", {"-m", "-h"}, ParseStop::none, nullopt, nullopt, "-h", ""},
        {"value starting with - is taken", {"-p", "--weird", "-m", "-p"}, ParseStop::none, nullopt, "--weird", "-p", ""},
        {"value word never becomes the path", {"-p", "dir"}, ParseStop::none, nullopt, "dir", nullopt, ""},
        {"-h", {"-h"}, ParseStop::usage, nullopt, nullopt, nullopt, ""},
        {"--help after words", {"dir", "-p", "x", "--help"}, ParseStop::usage, nullopt, nullopt, nullopt, ""},
        {"help before unknown option", {"--help", "--bogus"}, ParseStop::usage, nullopt, nullopt, nullopt, ""},
        {"help before second path", {"a", "-h", "b"}, ParseStop::usage, nullopt, nullopt, nullopt, ""},
        {"unknown option before help", {"--bogus", "--help"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "--bogus"},
        {"--version", {"dir", "--version", "--bogus"}, ParseStop::version, nullopt, nullopt, nullopt, ""},
        {"--version as a value", {"-p", "--version"}, ParseStop::none, nullopt, "--version", nullopt, ""},
        {"unknown option before --version", {"-V", "--version"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "-V"},
        {"-v is not --version", {"-v"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "-v"},
        {"lone dash", {"-"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "-"},
        {"double dash", {"--"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "--"},
        {"joined with =", {"--provider=claude"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "--provider=claude"},
        {"abbreviation", {"--prov", "x"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "--prov"},
        {"upper case", {"-H"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "-H"},
        {"grouped short options", {"-pm", "x"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "-pm"},
        {"second path", {"a", "b"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "b"},
        {"two empty words", {"", ""}, ParseStop::bad_word, nullopt, nullopt, nullopt, ""},
        {"second path after options", {"a", "-p", "x", "b", "-h"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "b"},
    };
    for (const ParseCase& c : cases) {
        // Adds the row's name to any failure below, since all rows share the same few checks.
        SCOPED_TRACE(c.name);
        const ParsedCommandLine parsed = parse_command_line(c.words);
        EXPECT_EQ(parsed.stop, c.stop);
        // After a stop the options are not compared, so the nullopt columns of those rows say
        // nothing about what the parser left there, even where words such as "dir" came first.
        if (c.stop == ParseStop::none) {
            EXPECT_EQ(parsed.options.path, c.path);
            EXPECT_EQ(parsed.options.provider, c.provider);
            EXPECT_EQ(parsed.options.model, c.model);
        }
        // With two empty words the rejected one is itself empty, so only `stop` tells that row
        // from a successful parse.
        if (c.stop == ParseStop::bad_word) {
            EXPECT_EQ(parsed.bad_word, c.bad_word);
        }
    }
}

TEST(BadWordText, NamesTheWordThenPointsAtHelp) {
    // Quotes are printed as typed, since only bytes a terminal might act on are rewritten as \x
    // and two hex digits.
    EXPECT_EQ(bad_word_text("--x=\"y\""), "Unknown option: --x=\"y\"\nRun 'vantu --help' for usage.\n");
    EXPECT_EQ(bad_word_text(""), "Unknown option: \nRun 'vantu --help' for usage.\n");
    // A second path may hold anything; the terminal is not told to act on it.
    EXPECT_EQ(bad_word_text("b\x1b[2J\x07"), "Unknown option: b\\x1b[2J\\x07\nRun 'vantu --help' for usage.\n");
}

}  // namespace
