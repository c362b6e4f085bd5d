#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantu {

// `value` as a line shows it: whole when it has at most `limit` bytes,
// otherwise its start up to `limit` bytes, cut where a character begins,
// and "...".
std::string shown(std::string_view value, std::size_t limit);

// `text` as a terminal shows it: line breaks written as \n and \r, every
// other control byte (C0 and DEL) as \xNN, so that a line stays one line
// and nothing in it can drive the terminal.
std::string printable(std::string_view text);

// The most of one value (a path, a registry entry) a line on standard error
// shows: a registry line can be megabytes long, and is reported per event.
inline constexpr std::size_t error_line_value_bytes = 1024;

// A value as a line on standard error shows it: printable(shown(value,
// error_line_value_bytes)). A value that needs neither is viewed where it
// is, unchanged and without a copy, so that the usual path costs nothing
// and can still be reported when memory runs short. Meant as a temporary
// within the expression that prints it.
class ShownValue {
public:
    explicit ShownValue(std::string_view value);
    ShownValue(const ShownValue&) = delete;
    ShownValue& operator=(const ShownValue&) = delete;

    std::string_view text() const { return text_; }
    explicit operator std::string_view() const { return text_; }

private:
    std::string copy_;
    std::string_view text_;
};

}  // namespace vantu
