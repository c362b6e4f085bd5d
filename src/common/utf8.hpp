#pragma once

#include <string>
#include <string_view>

namespace vantu {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Removal of White_Space characters (U+0009-U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). The text
// must be valid UTF-8.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// Bytes as UTF-8 text: each maximal invalid subpart becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace vantu
