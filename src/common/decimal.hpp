#pragma once

#include <charconv>
#include <string>

namespace vantu {

// A whole number in decimal, without sign or leading zeros.
inline std::string to_decimal(unsigned long long value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
}

}  // namespace vantu
