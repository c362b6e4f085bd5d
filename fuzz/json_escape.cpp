// JSON escaping of arbitrary bytes, and escaping against the decoding done
// by the string scanner for valid UTF-8 text.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_escape.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "json_scan.hpp"

namespace {

// Walks the escaped text as the inside of a JSON string: a backslash always
// pairs with the next byte, and no quote stands alone.
bool is_one_string_body(std::string_view escaped) {
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\') {
            if (i + 1 == escaped.size()) {
                return false;
            }
            ++i;
        } else if (escaped[i] == '"') {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantu::hook;
    const std::string_view text = vantu::fuzz::as_text(data, size);
    const std::string escaped = vantu::escape_json(text);

    for (const char c : escaped) {
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    }
    FUZZ_CHECK(is_one_string_body(escaped));

    if (!vantu::is_valid_utf8(text)) {
        return 0;
    }
    FUZZ_CHECK(vantu::is_valid_utf8(escaped));
    const std::string member = "{\"k\":\"" + escaped + "\"}";
    FUZZ_CHECK(extract_json_string(member, "k") == text);
    // Braces and quotes in the text stay inside the string.
    FUZZ_CHECK(find_matching_brace(member) == member.size() - 1);
    const std::string outer = "{\"o\":" + member + ",\"z\":1}";
    FUZZ_CHECK(extract_json_object(outer, "o") == std::string_view(member));
    FUZZ_CHECK(extract_json_uint(outer, "z") == 1u);
    return 0;
}
