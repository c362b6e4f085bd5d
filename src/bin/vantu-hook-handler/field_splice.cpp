/*
 * Builds a payload by inserting members after a text's first brace, which it finds by plain
 * search, without parsing the JSON.
 */
#include "field_splice.hpp"

#include "common/utf8.hpp"

namespace vantu::hook {

Payload splice_members(std::string_view text, std::initializer_list<std::string_view> members) {
    const std::size_t brace = text.find('{');
    if (brace == std::string_view::npos) {
        return Payload(text);
    }
    const std::string_view rest = text.substr(brace + 1);
    // Decides whether a comma follows the members: `{ }` with a and b becomes `{a,b}`, while
    // `{"x":1}` becomes `{a,b,"x":1}`.
    const bool empty_object = trim_start(rest).substr(0, 1) == "}";
    Payload spliced(empty_object ? std::string_view("{") : text.substr(0, brace + 1));
    bool first = true;
    for (const std::string_view member : members) {
        if (!first) {
            spliced.append(",");
        }
        spliced.append(member);
        first = false;
    }
    if (empty_object) {
        spliced.append("}");
    } else {
        spliced.append(",");
        spliced.append(rest);
    }
    return spliced;
}

}  // namespace vantu::hook
