#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vantu::hook {

// A message to deliver, held as consecutive pieces that point into the
// caller's text, so a spliced event goes out without first being copied
// into one buffer. The pieces must outlive the payload.
class Payload {
public:
    static constexpr std::size_t max_pieces = 8;

    Payload() = default;
    Payload(std::string_view whole) { append(whole); }  // NOLINT: a plain text is a payload

    // Adds a piece at the end; returns false when there is no room left.
    bool append(std::string_view piece) {
        if (piece.empty()) {
            return true;
        }
        if (count_ == max_pieces) {
            return false;
        }
        pieces_[count_++] = piece;
        size_ += piece.size();
        return true;
    }

    std::size_t size() const { return size_; }
    std::span<const std::string_view> pieces() const { return {pieces_.data(), count_}; }

    std::string joined() const {
        std::string text;
        text.reserve(size_);
        for (const std::string_view piece : pieces()) {
            text.append(piece);
        }
        return text;
    }

private:
    std::array<std::string_view, max_pieces> pieces_{};
    std::size_t count_ = 0;
    std::size_t size_ = 0;
};

}  // namespace vantu::hook
