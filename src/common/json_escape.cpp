/*
 * Copies the text in one pass, byte by byte, using JSON's two-character escapes where a case lists
 * one.
 */
#include "common/json_escape.hpp"

namespace vantu {

std::string escape_json(std::string_view text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        // Where char is signed, bytes of 0x80 and up would compare below 0x20 and be escaped;
        // unsigned, they pass through.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out.append("\\\\"); break;
            case '"': out.append("\\\""); break;
            case '\n': out.append("\\n"); break;
            case '\t': out.append("\\t"); break;
            case '\r': out.append("\\r"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                if (byte < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex_digits[byte >> 4]);
                    out.push_back(hex_digits[byte & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

}  // namespace vantu
