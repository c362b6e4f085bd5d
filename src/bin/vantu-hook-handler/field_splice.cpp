#include "field_splice.hpp"

#include "common/utf8.hpp"

namespace vantu::hook {

std::string splice_member(std::string_view text, std::string_view member) {
    const std::size_t brace = text.find('{');
    if (brace == std::string_view::npos) {
        return std::string(text);
    }
    const std::string_view head = text.substr(0, brace + 1);
    const std::string_view rest = text.substr(brace + 1);
    std::string spliced;
    if (trim_start(rest).substr(0, 1) == "}") {
        spliced.reserve(member.size() + 2);
        spliced.push_back('{');
        spliced.append(member);
        spliced.push_back('}');
        return spliced;
    }
    spliced.reserve(text.size() + member.size() + 1);
    spliced.append(head);
    spliced.append(member);
    spliced.push_back(',');
    spliced.append(rest);
    return spliced;
}

}  // namespace vantu::hook
