/*
 * Turns the words after the program name into options, or into a reason to stop, in one pass from
 * left to right. The scan copies what it keeps into strings, so its result does not depend on the
 * words staying alive. It prints nothing itself: the caller looks at the stop first and fetches
 * the usage or bad-word text to write.
 */
#include "command_line.hpp"

#include "common/shown_text.hpp"

namespace vantu::cli {

ParsedCommandLine parse_command_line(std::span<const std::string_view> words) {
    ParsedCommandLine parsed;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word == "-h" || word == "--help") {
            parsed.stop = ParseStop::usage;
            return parsed;
        }
        if (word == "--version") {
            parsed.stop = ParseStop::version;
            return parsed;
        }
        const bool is_provider = word == "-p" || word == "--provider";
        if (is_provider || word == "-m" || word == "--model") {
            // Leaves the stop at `none`, so "src -m" still opens "src", with no model.
            if (i + 1 == words.size()) {
                break;  // a trailing option without its value is ignored
            }
            // The value is taken without looking at it, so "-p --help" names a provider "--help".
            // A repeated option overwrites the earlier value.
            ++i;
            (is_provider ? parsed.options.provider : parsed.options.model) = std::string(words[i]);
            continue;
        }
        // Whether a path is present counts, not what it holds: after an empty path, the word "a"
        // is already a second one and is refused.
        if ((!word.empty() && word.front() == '-') || parsed.options.path) {
            parsed.stop = ParseStop::bad_word;
            parsed.bad_word = std::string(word);
            return parsed;
        }
        parsed.options.path = std::string(word);
    }
    return parsed;
}

std::string_view usage_text() {
    return "Usage: vantu [path] [options]\n"
           "\n"
           "Open Vantu with a new session in the specified directory.\n"
           "\n"
           "Arguments:\n"
           "  [path]                  Directory to open (defaults to current directory)\n"
           "\n"
           "Options:\n"
           "  -p, --provider <name>   LLM provider: claude, gemini, codex\n"
           "  -m, --model <name>      Model to use (e.g., sonnet, opus)\n"
           "  -h, --help              Show this help message\n";
}

std::string bad_word_text(std::string_view word) {
    std::string text = "Unknown option: ";
    // The word may be a second path, holding anything.
    text.append(ShownValue(word).text());
    text.append("\nRun 'vantu --help' for usage.\n");
    return text;
}

}  // namespace vantu::cli
