/*
 * Turns arbitrary bytes into text fit for one output line. ShownValue shortens before it escapes,
 * so the limit counts input bytes and the escaped result can be up to four times as long.
 */
#include "common/shown_text.hpp"

#include <algorithm>

namespace vantu {
namespace {

bool continues_a_character(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

}  // namespace

std::string shown(std::string_view value, std::size_t limit) {
    if (value.size() <= limit) {
        return std::string(value);
    }
    // A UTF-8 character is at most four bytes: never more than three
    // continuation bytes to step back over.
    std::size_t cut = limit;
    // With limit 4, "abc" plus a three-byte character is cut at 3: byte 4 is a continuation byte,
    // byte 3 starts the character.
    for (int step = 0; step < 3 && cut > 0 && continues_a_character(value[cut]); ++step) {
        --cut;
    }
    return std::string(value.substr(0, cut)) + "...";
}

std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (is_control(c)) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

ShownValue::ShownValue(std::string_view value) : text_(value) {
    if (value.size() > error_line_value_bytes || std::any_of(value.begin(), value.end(), is_control)) {
        copy_ = printable(shown(value, error_line_value_bytes));
        // The view points into this object's own copy_, so a copied ShownValue would view the
        // source's buffer; hence the deleted copy operations.
        text_ = copy_;
    }
}

}  // namespace vantu
