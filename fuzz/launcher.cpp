// The launcher's command-line scan and the conversion of path bytes to text.
//
// Input: the words of a command line separated by NUL bytes, as the kernel
// hands them over; each word is also converted as a path would be.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vantu::cli;
using namespace vantu::fuzz;

// Has to hold the same seven words parse_command_line recognises. If one were missing here,
// check_scan would not notice the parser reporting that option as a bad word.
bool is_option_word(std::string_view word) {
    return word == "-h" || word == "--help" || word == "--version" || word == "-p" || word == "--provider" ||
           word == "-m" || word == "--model";
}

bool is_one_of(std::string_view word, const std::vector<std::string_view>& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool same_options(const LauncherOptions& a, const LauncherOptions& b) {
    return a.path == b.path && a.provider == b.provider && a.model == b.model;
}

ParsedCommandLine parse(const std::vector<std::string_view>& words) { return parse_command_line(words); }

// The accepted options written out again as words, options first or last.
std::vector<std::string_view> spelled_out(const LauncherOptions& options, bool options_first) {
    // The result holds views into the strings of `options`, which must therefore outlive it. With
    // path "a" and model "x" the words are "a", "-m", "x", or "-m", "x", "a" when options come
    // first.
    std::vector<std::string_view> words;
    if (options.path && !options_first) {
        words.push_back(*options.path);
    }
    // Tests presence, not content: an empty provider is written as an empty word, so the second
    // parse finds it present and empty again.
    if (options.provider) {
        words.insert(words.end(), {"--provider", *options.provider});
    }
    if (options.model) {
        words.insert(words.end(), {"-m", *options.model});
    }
    if (options.path && options_first) {
        words.push_back(*options.path);
    }
    return words;
}

// Parses once, checks what holds for every outcome, then what the particular stop promises. Two
// further parses test the scan against itself: accepted options must survive being written out
// again, and a stopped scan must ignore words added behind it.
void check_scan(const std::vector<std::string_view>& words) {
    const ParsedCommandLine parsed = parse(words);
    const LauncherOptions& options = parsed.options;
    // Values are words taken verbatim.
    for (const std::optional<std::string>* value : {&options.path, &options.provider, &options.model}) {
        FUZZ_CHECK(!*value || is_one_of(**value, words));
    }
    // The empty word passes as a path because the parser takes only a non-empty word starting with
    // '-' for an option.
    FUZZ_CHECK(!options.path || options.path->empty() || options.path->front() != '-');

    switch (parsed.stop) {
        case ParseStop::none: {
            for (const bool options_first : {false, true}) {
                // The options are compared, not the words, since the scan loses some: "-m a -m b
                // -p" keeps only model "b" and is written back as "-m b".
                const ParsedCommandLine again = parse(spelled_out(options, options_first));
                FUZZ_CHECK(again.stop == ParseStop::none);
                FUZZ_CHECK(same_options(again.options, options));
            }
            break;
        }
        case ParseStop::usage:
            // The converse does not hold and is not checked: in "-p --help" the second word is the
            // provider's value, and the scan ends with `none`.
            FUZZ_CHECK(is_one_of("-h", words) || is_one_of("--help", words));
            break;
        case ParseStop::version:
            FUZZ_CHECK(is_one_of("--version", words));
            break;
        case ParseStop::bad_word:
            FUZZ_CHECK(is_one_of(parsed.bad_word, words));
            FUZZ_CHECK(!is_option_word(parsed.bad_word));
            // An unknown option, or a second path.
            FUZZ_CHECK((!parsed.bad_word.empty() && parsed.bad_word.front() == '-') || options.path);
            break;
    }
    // After `none` the added words could count: a final "-m" would take "--help" as its value.
    if (parsed.stop != ParseStop::none) {
        // A stop ends the scan: later words change nothing.
        std::vector<std::string_view> longer = words;
        longer.insert(longer.end(), {"--help", "x", "-z"});
        const ParsedCommandLine again = parse(longer);
        FUZZ_CHECK(again.stop == parsed.stop);
        FUZZ_CHECK(again.bad_word == parsed.bad_word);
        FUZZ_CHECK(same_options(again.options, options));
    }
}

// Holds the UTF-8 check and the lossy conversion against separate reference versions, so a mistake
// shows as a disagreement even where the result is well-formed text.
void check_path_text(std::string_view bytes) {
    const std::string text = vantu::to_utf8_lossy(bytes);
    const bool valid = reference_valid_utf8(bytes);
    FUZZ_CHECK(vantu::is_valid_utf8(bytes) == valid);
    FUZZ_CHECK(vantu::is_valid_utf8(text));
    FUZZ_CHECK(reference_valid_utf8(text));
    if (valid) {
        FUZZ_CHECK(text == bytes);
    }
    FUZZ_CHECK(text == reference_lossy(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = as_text(data, size);
    const std::vector<std::string_view> words = split_at_nul(input);
    check_scan(words);
    // Every word goes through, options and their values included, so the conversion is tested
    // whatever the scan made of the command line.
    for (const std::string_view word : words) {
        check_path_text(word);
    }
    return 0;
}
