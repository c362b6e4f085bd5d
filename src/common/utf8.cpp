#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vantu {
namespace {

// Length of the well-formed sequence starting at `pos`, or the length of its
// maximal invalid subpart negated (at least 1), following the table of
// well-formed byte sequences in the Unicode standard.
long sequence_length(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return -1;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size()) {
            return -static_cast<long>(i);
        }
        const unsigned char b = byte(pos + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            return -static_cast<long>(i);
        }
    }
    return static_cast<long>(need + 1);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ull;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Runs of ASCII are the common case: eight bytes at a time.
        while (pos + 8 <= bytes.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + pos, sizeof word);
            if ((word & high_bits) != 0) {
                break;
            }
            pos += 8;
        }
        if (pos == bytes.size()) {
            break;
        }
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const long len = sequence_length(bytes, pos);
        if (len < 0) {
            return false;
        }
        pos += static_cast<std::size_t>(len);
    }
    return true;
}

std::size_t white_space_length_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) {
        return 0;
    }
    const auto at = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    };
    const unsigned char b0 = at(pos);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) {
        return 1;
    }
    const unsigned char b1 = at(pos + 1);
    if (b0 == 0xC2) {
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    const unsigned char b2 = at(pos + 2);
    if (b0 == 0xE1) {
        return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    }
    if (b0 == 0xE2) {
        if (b1 == 0x80) {
            return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
        }
        return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;
    }
    if (b0 == 0xE3) {
        return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    }
    return 0;
}

std::size_t white_space_length_before(std::string_view text, std::size_t end) {
    // In valid UTF-8 a White_Space character is at most three bytes, and a
    // match of its full encoding cannot start inside another character.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (white_space_length_at(text.substr(0, end), end - len) == len) {
            return len;
        }
    }
    return 0;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (const std::size_t len = white_space_length_at(text, pos)) {
        pos += len;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (const std::size_t len = white_space_length_before(text, end)) {
        end -= len;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const long len = sequence_length(bytes, pos);
        if (len > 0) {
            out.append(bytes.substr(pos, static_cast<std::size_t>(len)));
            pos += static_cast<std::size_t>(len);
        } else {
            out.append("\xEF\xBF\xBD");
            pos += static_cast<std::size_t>(-len);
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace vantu
