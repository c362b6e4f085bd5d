#include "json_scan.hpp"

#include <limits>

#include "common/utf8.hpp"

namespace vantu::hook {
namespace {

// What follows the first occurrence of "KEY":, leading White_Space skipped;
// nothing when the key pattern does not occur at all.
std::optional<std::string_view> value_after_key(std::string_view text, std::string_view key) {
    std::string pattern;
    pattern.reserve(key.size() + 3);
    pattern += '"';
    pattern += key;
    pattern += "\":";
    const std::size_t at = text.find(pattern);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return trim_start(text.substr(at + pattern.size()));
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The UTF-16 code unit written as four hex digits at `pos`.
std::optional<char32_t> code_unit_at(std::string_view text, std::size_t pos) {
    if (text.size() - pos < 4) {
        return std::nullopt;
    }
    char32_t unit = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
        const int digit = hex_digit_value(text[i]);
        if (digit < 0) {
            return std::nullopt;
        }
        unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return unit;
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes a "\u" escape whose hex digits start at `pos`, a surrogate pair
// written as two escapes included, and moves `pos` past it. A lone surrogate
// cannot be written as UTF-8, so it makes the escape malformed.
std::optional<char32_t> decode_unicode_escape(std::string_view text, std::size_t& pos) {
    const std::optional<char32_t> unit = code_unit_at(text, pos);
    if (!unit || is_low_surrogate(*unit)) {
        return std::nullopt;
    }
    pos += 4;
    if (!is_high_surrogate(*unit)) {
        return unit;
    }
    if (text.substr(pos, 2) != "\\u") {
        return std::nullopt;
    }
    const std::optional<char32_t> low = code_unit_at(text, pos + 2);
    if (!low || !is_low_surrogate(*low)) {
        return std::nullopt;
    }
    pos += 6;
    return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
}

// The string whose body starts at the beginning of `body` (just after its
// opening quote), decoded up to the first quote that is not escaped.
std::optional<std::string> decode_string_body(std::string_view body) {
    std::string value;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t stop = body.find_first_of("\"\\", pos);
        if (stop == std::string_view::npos) {
            return std::nullopt;
        }
        value.append(body.substr(pos, stop - pos));
        if (body[stop] == '"') {
            return value;
        }
        if (stop + 1 == body.size()) {
            return std::nullopt;
        }
        pos = stop + 2;
        switch (body[stop + 1]) {
            case '"': value += '"'; break;
            case '\\': value += '\\'; break;
            case '/': value += '/'; break;
            case 'b': value += '\b'; break;
            case 'f': value += '\f'; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'u': {
                const std::optional<char32_t> code_point = decode_unicode_escape(body, pos);
                if (!code_point) {
                    return std::nullopt;
                }
                append_utf8(value, *code_point);
                break;
            }
            default: return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::string> extract_json_string(std::string_view text, std::string_view key) {
    const std::optional<std::string_view> rest = value_after_key(text, key);
    if (!rest || rest->empty() || rest->front() != '"') {
        return std::nullopt;
    }
    return decode_string_body(rest->substr(1));
}

std::optional<std::size_t> find_matching_brace(std::string_view text) {
    // Wider than any text can be deep, so the count never wraps.
    std::int64_t depth = 0;
    bool in_string = false;
    bool skip_next = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (skip_next) {
            skip_next = false;
            continue;
        }
        switch (text[i]) {
            case '"':
                in_string = !in_string;
                break;
            case '\\':
                skip_next = in_string;
                break;
            case '{':
                if (!in_string) {
                    ++depth;
                }
                break;
            case '}':
                // Only a return to exactly 0 closes the object; a stray "}"
                // that goes below 0 does not.
                if (!in_string && --depth == 0) {
                    return i;
                }
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> extract_json_object(std::string_view text, std::string_view key) {
    const std::optional<std::string_view> rest = value_after_key(text, key);
    if (!rest || rest->empty() || rest->front() != '{') {
        return std::nullopt;
    }
    const std::optional<std::size_t> end = find_matching_brace(*rest);
    if (!end) {
        return std::nullopt;
    }
    return rest->substr(0, *end + 1);
}

std::optional<std::uint64_t> extract_json_uint(std::string_view text, std::string_view key) {
    const std::optional<std::string_view> rest = value_after_key(text, key);
    if (!rest) {
        return std::nullopt;
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (const char c : *rest) {
        if (c < '0' || c > '9') {
            break;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return value;
}

namespace {

// A walk over JSON text that stops at the first byte that cannot continue
// it; each step returns false with `at` on that byte.
class JsonWalk {
public:
    explicit JsonWalk(std::string_view text) : text_(text) {}

    std::optional<std::size_t> error() {
        // The arrays and objects entered and not yet closed, innermost last.
        std::string open;
        for (;;) {
            if (!value_start(open)) {
                return at_;
            }
            // After a value: close what it ends, until a comma asks for
            // the next one or the text ends.
            for (bool next = false; !next;) {
                skip_blanks();
                if (open.empty()) {
                    return at_ == text_.size() ? std::nullopt : std::optional<std::size_t>(at_);
                }
                const char closer = open.back() == '{' ? '}' : ']';
                if (at_ < text_.size() && text_[at_] == closer) {
                    ++at_;
                    open.pop_back();
                } else if (at_ < text_.size() && text_[at_] == ',') {
                    ++at_;
                    if (open.back() == '{' && !member_name()) {
                        return at_;
                    }
                    next = true;
                } else {
                    return at_;
                }
            }
        }
    }

private:
    bool at_end() const { return at_ == text_.size(); }
    char current() const { return text_[at_]; }

    void skip_blanks() {
        while (!at_end() && (current() == ' ' || current() == '\t' || current() == '\n' || current() == '\r')) {
            ++at_;
        }
    }

    // A scalar whole, or the opening of an array or object up to its first
    // value; an empty one is a whole value. Opened containers go on `open`.
    bool value_start(std::string& open) {
        for (;;) {
            skip_blanks();
            if (at_end()) {
                return false;
            }
            const char c = current();
            if (c != '{' && c != '[') {
                return scalar();
            }
            ++at_;
            skip_blanks();
            if (!at_end() && current() == (c == '{' ? '}' : ']')) {
                ++at_;
                return true;
            }
            open += c;
            if (c == '{' && !member_name()) {
                return false;
            }
        }
    }

    // "NAME" and its colon.
    bool member_name() {
        skip_blanks();
        if (at_end() || current() != '"' || !string()) {
            return false;
        }
        skip_blanks();
        if (at_end() || current() != ':') {
            return false;
        }
        ++at_;
        return true;
    }

    bool scalar() {
        switch (current()) {
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }

    bool word(std::string_view expected) {
        for (const char c : expected) {
            if (at_end() || current() != c) {
                return false;
            }
            ++at_;
        }
        return true;
    }

    bool digit() const { return !at_end() && current() >= '0' && current() <= '9'; }

    // One digit or more.
    bool digits() {
        if (!digit()) {
            return false;
        }
        while (digit()) {
            ++at_;
        }
        return true;
    }

    bool number() {
        if (!at_end() && current() == '-') {
            ++at_;
        }
        if (!at_end() && current() == '0') {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        if (!at_end() && current() == '.') {
            ++at_;
            if (!digits()) {
                return false;
            }
        }
        if (!at_end() && (current() == 'e' || current() == 'E')) {
            ++at_;
            if (!at_end() && (current() == '+' || current() == '-')) {
                ++at_;
            }
            return digits();
        }
        return true;
    }

    bool string() {
        ++at_;  // the opening quote
        for (;;) {
            if (at_end()) {
                return false;
            }
            const auto c = static_cast<unsigned char>(current());
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            ++at_;
            if (c == '\\' && !escape()) {
                return false;
            }
        }
    }

    // What follows a backslash.
    bool escape() {
        if (at_end()) {
            return false;
        }
        const char c = current();
        if (c != 'u') {
            if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
                return false;
            }
            ++at_;
            return true;
        }
        ++at_;
        for (int i = 0; i < 4; ++i) {
            if (at_end() || hex_digit_value(current()) < 0) {
                return false;
            }
            ++at_;
        }
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<std::size_t> json_text_error(std::string_view text) { return JsonWalk(text).error(); }

void JsonNesting::add(std::string_view text) {
    for (const char c : text) {
        if (in_string_) {
            if (escape_next_) {
                escape_next_ = false;
            } else if (c == '\\') {
                escape_next_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string_ = true;
                break;
            case '{':
            case '[':
                ++depth_;
                break;
            case '}':
            case ']':
                if (depth_ == 0) {
                    closed_too_often_ = true;
                } else {
                    --depth_;
                }
                break;
            default:
                break;
        }
    }
}

}  // namespace vantu::hook
