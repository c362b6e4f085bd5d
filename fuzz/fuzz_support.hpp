#pragma once

// Shared by the fuzz targets: a property check that stops the run, input
// splitting, and a reference reading of UTF-8 written independently of
// common/utf8.cpp (bit patterns and code point ranges rather than the table
// of well-formed byte sequences), so that the two can be compared.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Stops the run with the failed property on standard error; libFuzzer then
// records the input as a crash.
#define FUZZ_CHECK(condition)                                                               \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            __builtin_trap();                                                               \
        }                                                                                   \
    } while (0)

namespace vantu::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The pieces between NUL bytes: none for an empty input, otherwise one more
// than there are NULs (so "a\0" gives "a" and an empty piece).
inline std::vector<std::string_view> split_at_nul(std::string_view input) {
    std::vector<std::string_view> pieces;
    if (input.empty()) {
        return pieces;
    }
    for (;;) {
        const std::size_t nul = input.find('\0');
        pieces.push_back(input.substr(0, nul));
        if (nul == std::string_view::npos) {
            return pieces;
        }
        input.remove_prefix(nul + 1);
    }
}

inline std::size_t count_occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The scalar value encoded by exactly these bytes, when they are one
// well-formed UTF-8 sequence.
inline std::optional<char32_t> decode_exactly(std::string_view seq) {
    if (seq.empty() || seq.size() > 4) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(seq[0]);
    std::size_t length = 0;
    char32_t value = 0;
    if ((lead & 0x80) == 0x00) {
        length = 1;
        value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (seq.size() != length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(seq[i]);
        if ((byte & 0xC0) != 0x80) {
            return std::nullopt;
        }
        value = (value << 6) | (byte & 0x3F);
    }
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return value;
}

// Length of the well-formed character starting at `pos`; 0 when none does.
inline std::size_t character_length_at(std::string_view s, std::size_t pos) {
    for (std::size_t n = 1; n <= 4 && pos + n <= s.size(); ++n) {
        if (decode_exactly(s.substr(pos, n))) {
            return n;
        }
    }
    return 0;
}

inline bool reference_valid_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t n = character_length_at(s, pos);
        if (n == 0) {
            return false;
        }
        pos += n;
    }
    return true;
}

// Whether some continuation makes these bytes a well-formed character. Only
// the byte after the lead has a narrowed range, so trying every continuation
// byte for the first missing one and 0x80 for the others is enough.
inline bool is_proper_character_prefix(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > 3 || (static_cast<unsigned char>(bytes[0]) & 0xC0) != 0xC0) {
        return false;
    }
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) {
            return false;
        }
    }
    char candidate[4];
    bytes.copy(candidate, bytes.size());
    for (std::size_t missing = 1; bytes.size() + missing <= 4; ++missing) {
        for (unsigned next = 0x80; next <= 0xBF; ++next) {
            candidate[bytes.size()] = static_cast<char>(next);
            for (std::size_t i = bytes.size() + 1; i < bytes.size() + missing; ++i) {
                candidate[i] = '\x80';
            }
            if (decode_exactly(std::string_view(candidate, bytes.size() + missing))) {
                return true;
            }
        }
    }
    return false;
}

// Bytes as text, each maximal subpart of an ill-formed sequence (the longest
// run that is a proper prefix of a well-formed character, else one byte)
// replaced by U+FFFD.
inline std::string reference_lossy(std::string_view s) {
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) {
        if (const std::size_t n = character_length_at(s, pos)) {
            out.append(s.substr(pos, n));
            pos += n;
            continue;
        }
        std::size_t skip = 1;
        for (std::size_t k = 3; k >= 2; --k) {
            if (pos + k <= s.size() && is_proper_character_prefix(s.substr(pos, k))) {
                skip = k;
                break;
            }
        }
        out.append("\xEF\xBF\xBD");
        pos += skip;
    }
    return out;
}

// The Unicode White_Space property, as a list of code points.
inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// First and last characters of valid, non-empty UTF-8 text.
inline char32_t first_character(std::string_view s) { return *decode_exactly(s.substr(0, character_length_at(s, 0))); }
inline char32_t last_character(std::string_view s) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        --start;
    }
    return *decode_exactly(s.substr(start));
}

// Valid UTF-8 text without its leading White_Space characters.
inline std::string_view skip_white_space(std::string_view s) {
    while (!s.empty() && is_white_space(first_character(s))) {
        s.remove_prefix(character_length_at(s, 0));
    }
    return s;
}

}  // namespace vantu::fuzz
