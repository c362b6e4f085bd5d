/*
 * Routes each diagnostic line through `current_batch`: into the living batch's fixed buffer, or
 * straight to standard error when there is none or the line cannot fit.
 */
#include "diagnostics.hpp"

#include <unistd.h>

#include <cstring>

#include "common/io.hpp"

namespace vantu::hook {
namespace {

DiagnosticBatch* current_batch = nullptr;

void write_line_now(std::span<const std::string_view> line) {
    // Nothing useful can be done when standard error itself fails.
    (void)write_pieces(STDERR_FILENO, line, gather_write_file, no_wait, nullptr, nullptr);
}

}  // namespace

void write_diagnostic_line(std::span<const std::string_view> line) {
    if (current_batch == nullptr || !current_batch->add(line)) {
        write_line_now(line);
    }
}

DiagnosticBatch::DiagnosticBatch() { current_batch = this; }

DiagnosticBatch::~DiagnosticBatch() {
    flush();
    current_batch = nullptr;
}

void DiagnosticBatch::flush() {
    if (size_ != 0) {
        write_line_now({{std::string_view(text_, size_)}});
        size_ = 0;
    }
}

bool DiagnosticBatch::add(std::span<const std::string_view> line) {
    std::size_t length = 0;
    for (const std::string_view piece : line) {
        length += piece.size();
    }
    // Flushing first keeps lines whole: with 4000 bytes held and a PIPE_BUF of 4096, a 100-byte
    // line sends the 4000 out and starts again at 0.
    if (size_ + length > sizeof text_) {
        flush();
    }
    // Such a line has already forced the flush above, so the caller's direct write cannot overtake
    // earlier lines.
    if (length > sizeof text_) {
        return false;
    }
    for (const std::string_view piece : line) {
        std::memcpy(text_ + size_, piece.data(), piece.size());
        size_ += piece.size();
    }
    return true;
}

}  // namespace vantu::hook
