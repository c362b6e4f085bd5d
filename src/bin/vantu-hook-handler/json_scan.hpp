#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantu::hook {

// Scanners over JSON text that never build a tree. Each looks only at the
// first occurrence of the key pattern "KEY": (the key taken as it stands, no
// blank allowed before the colon), skips White_Space after it, and gives
// nothing when what follows is not of the wanted kind. The text must be valid
// UTF-8.

// The string under the key, with its escape sequences decoded. Nothing when
// the value is not a string, is unterminated or holds a malformed escape.
std::optional<std::string> extract_json_string(std::string_view text, std::string_view key);

// Byte offset of the "}" that brings the brace depth back to 0, counting
// from the start of the text and ignoring braces inside strings.
std::optional<std::size_t> find_matching_brace(std::string_view text);

// The object under the key, from its "{" through its matching "}", as a view
// into `text`.
std::optional<std::string_view> extract_json_object(std::string_view text, std::string_view key);

// The leading run of ASCII digits under the key as a number; nothing when the
// run is empty or does not fit in 64 bits.
std::optional<std::uint64_t> extract_json_uint(std::string_view text, std::string_view key);

// Where `text` stops being one JSON value (RFC 8259, with blanks around it):
// the offset of the first byte that cannot continue it, the text's length
// when it ends too early; nothing when the whole text is JSON. Bytes from
// 0x80 up pass inside strings: whether they are UTF-8 is checked apart. One
// pass, without recursion, so no depth of nesting can exhaust the stack.
std::optional<std::size_t> json_text_error(std::string_view text);

// JSON text fed piece by piece and followed only as far as its brackets and
// strings, in constant memory however large it grows. A JSON text without
// blanks around it that is cut right after a blank inside it never ends
// closed: inside an object or array the last closer is still to come, and a
// string cannot hold a raw blank. So this tells such a cut apart where the
// text is too large to hold for json_text_error; it is no full check, and
// text that is not JSON can end closed.
class JsonNesting {
public:
    void add(std::string_view text);
    // Every "{" and "[" met outside a string closed, none closed twice, and
    // the text ends outside a string.
    bool closed() const { return depth_ == 0 && !in_string_ && !closed_too_often_; }

private:
    std::uint64_t depth_ = 0;  // wider than any text can be deep
    bool in_string_ = false;
    bool escape_next_ = false;  // the byte after a backslash in a string
    bool closed_too_often_ = false;
};

}  // namespace vantu::hook
