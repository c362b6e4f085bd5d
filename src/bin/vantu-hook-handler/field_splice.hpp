#pragma once

#include <initializer_list>
#include <string_view>

#include "payload.hpp"

namespace vantu::hook {

// Puts the members, in the order given and joined by ",", right after the
// first "{" of the text. When only white space stands between that brace and
// a "}", the result is just "{", the members and "}". A text without "{"
// comes back unchanged. The result points into `text` and `members`.
// Splicing {a, b} equals splicing b and then a into the result.
Payload splice_members(std::string_view text, std::initializer_list<std::string_view> members);

}  // namespace vantu::hook
