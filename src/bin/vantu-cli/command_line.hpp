#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantu::cli {

// How parsing ended.
enum class ParseStop {
    none,      // go on with `options`
    usage,     // print the usage text, exit 0
    version,   // print "vantu-cli <version>", exit 0
    bad_word,  // report `bad_word`, exit 1
};

// What the user asked for. Absent and empty differ: an empty provider or
// model is still passed on, and an empty path means the working directory.
struct LauncherOptions {
    std::optional<std::string> path;
    std::optional<std::string> provider;
    std::optional<std::string> model;
};

struct ParsedCommandLine {
    ParseStop stop = ParseStop::none;
    LauncherOptions options;
    std::string bad_word;
};

// Scans the words after the program name from left to right. Words are
// compared whole and byte for byte; an option's value is taken verbatim, and
// an option left without a value at the end is dropped.
ParsedCommandLine parse_command_line(std::span<const std::string_view> words);

// The help text, always naming the command `vantu`.
std::string_view usage_text();

// The two lines reported for an unknown option or a second path.
std::string bad_word_text(std::string_view word);

}  // namespace vantu::cli
