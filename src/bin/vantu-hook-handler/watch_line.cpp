/*
 * Turns messages into single terminal lines, either from a complete text or from one gathered
 * piece by piece. WatchMessage::add() keeps a bounded start and feeds every byte to the counters
 * and the nesting check; whole() then decides from these whether the message is complete, and
 * line() picks the form to print. Both ways of making a line share append_shown(), so escaping is
 * the same for short, shortened and cut off messages.
 */
#include "watch_line.hpp"

#include <cstdio>

#include "common/decimal.hpp"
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
    // The division truncates, so 999999999 ns gives .999 and never runs over into the next second.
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

// Appends `message` as shown: valid UTF-8, control characters escaped.
void append_shown(std::string& line, std::string_view message) {
    const std::string text = to_utf8_lossy(message);
    line.reserve(line.size() + text.size() + 2);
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
}

// `bytes` without a UTF-8 sequence that its end cuts short, which would
// otherwise be shown as U+FFFD though the message holds a whole character.
std::string_view whole_characters(std::string_view bytes) {
    for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xc0) == 0x80) {
            continue;  // a continuation byte: its lead is further back
        }
        const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        // With an end of E2 82, the lead is found at back 2 but needs 3 bytes, so both go; E2 82
        // AC is kept.
        return length > back ? bytes.substr(0, bytes.size() - back) : bytes;
    }
    return bytes;
}

}  // namespace

std::string watch_line(std::string_view time_stamp, std::string_view message) {
    if (!message.empty() && message.back() == '\n') {
        message.remove_suffix(1);  // the framing, not the message's own
    }
    std::string line(time_stamp);
    line.push_back(' ');
    append_shown(line, message);
    line.push_back('\n');
    return line;
}

void WatchMessage::add(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    if (start_.size() <= watch_shown_bytes) {
        if (start_.capacity() == 0) {
            start_.reserve(watch_shown_bytes + 1);
        }
        // Takes only what still fits: with 65536 bytes held, one more is copied, and after that
        // later pieces are just counted.
        start_.append(bytes.substr(0, watch_shown_bytes + 1 - start_.size()));
    }
    size_ += bytes.size();
    last_ = bytes.back();
    nesting_.add(bytes);
}

bool WatchMessage::whole() const {
    // This also covers a message with no bytes, whose last_ is still '\0', so size_ - 1 below
    // cannot wrap around.
    if (last_ != '\n') {
        return false;
    }
    // At exactly 65536 bytes plus the newline, start_ still holds everything and the full JSON
    // check runs; one byte more leaves only the nesting to judge by.
    if (size_ - 1 > watch_shown_bytes) {
        return nesting_.closed();
    }
    return !json_text_error(std::string_view(start_).substr(0, start_.size() - 1));
}

std::string WatchMessage::line(std::string_view time_stamp) const {
    const bool cut_off = !whole();
    // A message cut off has no framing newline: every byte is its own.
    const unsigned long long message_size = cut_off ? size_ : size_ - 1;
    if (!cut_off && message_size <= watch_shown_bytes) {
        return watch_line(time_stamp, start_);  // whole, with its framing newline
    }
    std::string line(time_stamp);
    line.push_back(' ');
    // Here start_ holds every byte that came. It is not trimmed, so a character broken by the cut
    // shows as U+FFFD.
    if (message_size <= watch_shown_bytes) {
        append_shown(line, start_);
    } else {
        append_shown(line, whole_characters(std::string_view(start_).substr(0, watch_shown_bytes)));
        line.append("...");
    }
    line.append(" (");
    if (cut_off) {
        line.append("cut off after ").append(to_decimal(size_)).append(" bytes)\n");
    } else {
        line.append(to_decimal(message_size)).append(" bytes in all)\n");
    }
    return line;
}

}  // namespace vantu::hook
