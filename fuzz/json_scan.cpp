// The four JSON text scanners over arbitrary valid UTF-8 text, looked up
// with the keys status-line mode uses and a few short ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_escape.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"
#include "json_scan.hpp"

namespace {

using namespace vantu::hook;
using vantu::fuzz::as_text;

constexpr std::string_view keys[] = {
    "originalStatusLine", "session_id", "id", "model", "context_window", "context_window_size", "a", "",
};

// The digit run read without arithmetic that could overflow: leading zeros
// dropped, then compared with the largest 64-bit value as text.
std::optional<std::uint64_t> reference_uint(std::string_view text, std::string_view key) {
    const std::string pattern = "\"" + std::string(key) + "\":";
    const std::size_t at = text.find(pattern);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = vantu::fuzz::skip_white_space(text.substr(at + pattern.size()));
    std::size_t run = 0;
    while (run < rest.size() && rest[run] >= '0' && rest[run] <= '9') {
        ++run;
    }
    if (run == 0) {
        return std::nullopt;
    }
    std::string_view digits = rest.substr(0, run);
    while (digits.size() > 1 && digits.front() == '0') {
        digits.remove_prefix(1);
    }
    constexpr std::string_view largest = "18446744073709551615";
    if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

void check_matching_brace(std::string_view text) {
    const std::optional<std::size_t> end = find_matching_brace(text);
    if (!end) {
        return;
    }
    FUZZ_CHECK(*end < text.size());
    FUZZ_CHECK(text[*end] == '}');
    // The answer depends only on the text up to the brace it names.
    FUZZ_CHECK(find_matching_brace(text.substr(0, *end + 1)) == end);
    FUZZ_CHECK(!find_matching_brace(text.substr(0, *end)));
}

void check_key(std::string_view text, std::string_view key) {
    const std::optional<std::string> string = extract_json_string(text, key);
    const std::optional<std::string_view> object = extract_json_object(text, key);
    const std::optional<std::uint64_t> number = extract_json_uint(text, key);

    if (string) {
        FUZZ_CHECK(vantu::is_valid_utf8(*string));
        FUZZ_CHECK(vantu::fuzz::reference_valid_utf8(*string));
        // What was decoded, escaped again, decodes to the same value.
        const std::string again = "{\"v\":\"" + vantu::escape_json(*string) + "\"}";
        FUZZ_CHECK(extract_json_string(again, "v") == string);
    }
    if (object) {
        FUZZ_CHECK(!object->empty());
        FUZZ_CHECK(object->front() == '{');
        FUZZ_CHECK(object->back() == '}');
        FUZZ_CHECK(object->data() >= text.data());
        FUZZ_CHECK(object->data() + object->size() <= text.data() + text.size());
        FUZZ_CHECK(find_matching_brace(*object) == object->size() - 1);
    }
    FUZZ_CHECK(number == reference_uint(text, key));
    // Only the first occurrence of the key counts, so its value is of one
    // kind at most.
    FUZZ_CHECK(int(string.has_value()) + int(object.has_value()) + int(number.has_value()) <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    if (!vantu::is_valid_utf8(text)) {
        return -1;  // the scanners are only ever given UTF-8 text
    }
    check_matching_brace(text);
    if (const std::size_t brace = text.find('{'); brace != std::string_view::npos) {
        check_matching_brace(text.substr(brace));
    }
    for (const std::string_view key : keys) {
        check_key(text, key);
    }
    return 0;
}
