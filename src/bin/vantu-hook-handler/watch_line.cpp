#include "watch_line.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace vantu::hook {

std::string watch_time_stamp(const timespec& when) {
    tm local{};
    char text[40] = "";
    if (::localtime_r(&when.tv_sec, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return "?";
    }
    char milliseconds[24];
    std::snprintf(milliseconds, sizeof milliseconds, ".%03ld", when.tv_nsec / 1000000);
    return std::string(text) + milliseconds;
}

namespace {

void append_escape(std::string& out, unsigned code) {
    switch (code) {
        case '\n':
            out.append("\\n");
            return;
        case '\r':
            out.append("\\r");
            return;
        case '\t':
            out.append("\\t");
            return;
        default:
            char text[8];
            std::snprintf(text, sizeof text, "\\u%04x", code);
            out.append(text);
    }
}

}  // namespace

std::string watch_line(std::string_view time_stamp, std::string_view message) {
    if (!message.empty() && message.back() == '\n') {
        message.remove_suffix(1);  // the framing, not the message's own
    }
    const std::string text = to_utf8_lossy(message);
    std::string line(time_stamp);
    line.reserve(time_stamp.size() + text.size() + 2);
    line.push_back(' ');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            append_escape(line, byte);
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // U+0080 to U+009F: C1 controls, which some terminals obey.
            append_escape(line, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            line.push_back(text[i]);
        }
    }
    line.push_back('\n');
    return line;
}

}  // namespace vantu::hook
