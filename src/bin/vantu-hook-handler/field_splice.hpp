#pragma once

#include <string>
#include <string_view>

namespace vantu::hook {

// Puts `member` right after the first "{" of the text. When only white space
// stands between that brace and a "}", the result is just "{", the member and
// "}". A text without "{" comes back unchanged.
std::string splice_member(std::string_view text, std::string_view member);

}  // namespace vantu::hook
