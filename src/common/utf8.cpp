#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vantu {
namespace {

// The Unicode standard's table of well-formed byte sequences: for a range of
// lead bytes, how many continuation bytes follow and which values the first
// of them may take (the others are always 0x80 to 0xBF).
struct LeadRule {
    unsigned char first_lead;
    unsigned char last_lead;
    std::size_t continuations;
    unsigned char low;
    unsigned char high;
};
constexpr LeadRule lead_rules[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0xA0, 0xBF}, {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F}, {0xEE, 0xEF, 2, 0x80, 0xBF}, {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x80, 0x8F},
};

// Length of the well-formed sequence starting at `pos`, or the length of its
// maximal invalid subpart negated (at least 1).
long sequence_length(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return 1;
    }
    const LeadRule* rule = nullptr;
    for (const LeadRule& candidate : lead_rules) {
        if (lead >= candidate.first_lead && lead <= candidate.last_lead) {
            rule = &candidate;
        }
    }
    if (rule == nullptr) {
        return -1;
    }
    for (std::size_t i = 1; i <= rule->continuations; ++i) {
        if (pos + i >= s.size()) {
            return -static_cast<long>(i);
        }
        const unsigned char b = byte(pos + i);
        const unsigned char lo = i == 1 ? rule->low : 0x80;
        const unsigned char hi = i == 1 ? rule->high : 0xBF;
        if (b < lo || b > hi) {
            return -static_cast<long>(i);
        }
    }
    return static_cast<long>(rule->continuations + 1);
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

// Bytes of ASCII at the start of `bytes`, counted a block at a time; the
// count may stop short of the first non-ASCII byte, never past it.
std::size_t ascii_prefix_length(std::string_view bytes) {
    const char* const data = bytes.data();
    std::size_t pos = 0;
#ifdef __SSE2__
    // Every x86-64 has SSE2: 64 bytes per step, one test of their high bits.
    while (pos + 64 <= bytes.size()) {
        const auto block = [&](std::size_t at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + at));
        };
        const __m128i any = _mm_or_si128(_mm_or_si128(block(0), block(16)), _mm_or_si128(block(32), block(48)));
        if (_mm_movemask_epi8(any) != 0) {
            break;
        }
        pos += 64;
    }
#endif
    constexpr std::uint64_t high_bits = 0x8080808080808080ull;
    while (pos + 8 <= bytes.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + pos, sizeof word);
        if ((word & high_bits) != 0) {
            break;
        }
        pos += 8;
    }
    return pos;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Runs of ASCII are the common case.
        pos += ascii_prefix_length(bytes.substr(pos));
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

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (const std::size_t len = white_space_length_at(text, pos)) {
        pos += len;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    // Most texts end in a printable ASCII character: nothing to look back at.
    if (!text.empty() && static_cast<unsigned char>(text.back()) > 0x20 &&
        static_cast<unsigned char>(text.back()) < 0x80) {
        return text;
    }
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
