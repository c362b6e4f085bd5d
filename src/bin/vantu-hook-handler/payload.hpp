#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace vantu::hook {

// A message to deliver, held as consecutive pieces that point into the
// caller's text, so a spliced event goes out without first being copied
// into one buffer. The pieces must outlive the payload.
class Payload {
public:
    Payload() = default;
    Payload(std::string_view whole) { append(whole); }  // NOLINT: a plain text is a payload

    // Adds a piece at the end; there is room for any number.
    void append(std::string_view piece) {
        if (!piece.empty()) {
            pieces_.push_back(piece);
            size_ += piece.size();
        }
    }

    std::size_t size() const { return size_; }
    std::span<const std::string_view> pieces() const { return pieces_; }

private:
    std::vector<std::string_view> pieces_;
    std::size_t size_ = 0;
};

}  // namespace vantu::hook
