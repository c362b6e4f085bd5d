// The field splice over arbitrary valid UTF-8 text, with the two members
// hook mode splices, both in hook mode's order, or a member from the input.
//
// Input: one selector byte, then the text. With selector 3 the member is the
// text up to its first NUL and the text is what follows.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "field_splice.hpp"
#include "fuzz_support.hpp"

namespace {

using vantu::fuzz::count_occurrences;

// The payload of one splice of `members`, as the one text it sends.
std::string spliced(std::string_view text, std::initializer_list<std::string_view> members) {
    const vantu::hook::Payload payload = vantu::hook::splice_members(text, members);
    std::string joined;
    for (const std::string_view piece : payload.pieces()) {
        joined.append(piece);
    }
    return joined;
}

const std::string ignore_marker = "\"vantu_ignore\":true";

// Splices and checks the shape of the result; `whole` says whether the
// member is one that cannot arise across the splice's seams, so that it must
// appear exactly once when the text lacks it.
std::string checked_splice(std::string_view text, std::string_view member, bool whole) {
    const std::string result = spliced(text, {member});
    const std::size_t brace = text.find('{');
    if (brace == std::string_view::npos) {
        FUZZ_CHECK(result == text);
        return result;
    }
    const std::string_view head = text.substr(0, brace + 1);
    const std::string_view rest = text.substr(brace + 1);
    if (vantu::fuzz::skip_white_space(rest).substr(0, 1) == "}") {
        // An empty object becomes an object with just the member.
        FUZZ_CHECK(result == "{" + std::string(member) + "}");
    } else {
        FUZZ_CHECK(result.size() == text.size() + member.size() + 1);
        FUZZ_CHECK(std::string_view(result).substr(0, head.size()) == head);
        FUZZ_CHECK(std::string_view(result).substr(head.size(), member.size()) == member);
        FUZZ_CHECK(result[head.size() + member.size()] == ',');
        FUZZ_CHECK(std::string_view(result).substr(head.size() + member.size() + 1) == rest);
    }
    FUZZ_CHECK(vantu::is_valid_utf8(result));
    if (whole && text.find(member) == std::string_view::npos) {
        FUZZ_CHECK(count_occurrences(result, member) == 1);
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return -1;
    }
    const unsigned selector = data[0] % 4;
    std::string_view text = vantu::fuzz::as_text(data + 1, size - 1);
    if (!vantu::is_valid_utf8(text)) {
        return -1;  // hook mode splices only UTF-8 text
    }
    // A process id of varying width, taken from the input's length.
    const std::string pid_member = "\"claude_pid\":" + std::to_string(text.size() * 7919 % 4194304);
    switch (selector) {
        case 0:
            checked_splice(text, pid_member, true);
            break;
        case 1:
            checked_splice(text, ignore_marker, true);
            break;
        case 2: {
            const std::string with_pid = checked_splice(text, pid_member, true);
            const std::string payload = checked_splice(with_pid, ignore_marker, true);
            // Hook mode sends both members from one splice, as pieces.
            FUZZ_CHECK(spliced(text, {ignore_marker, pid_member}) == payload);
            if (text.find('{') != std::string_view::npos && text.find(pid_member) == std::string_view::npos &&
                text.find(ignore_marker) == std::string_view::npos) {
                // The marker lands in front of the process id, and the
                // process id stays there exactly once.
                FUZZ_CHECK(payload.find("{" + ignore_marker + "," + pid_member) != std::string::npos);
                FUZZ_CHECK(count_occurrences(payload, pid_member) == 1);
            }
            break;
        }
        default: {
            const std::size_t nul = text.find('\0');
            const std::string_view member = text.substr(0, nul);
            text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
            checked_splice(text, member, false);
            break;
        }
    }
    return 0;
}
