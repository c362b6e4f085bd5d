#pragma once

#include <limits.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace vantu::hook {

// Writes the line's pieces to standard error in one gathered write, without
// allocating, so that lines of concurrent runs never mix and a run short of
// memory can still report. While a DiagnosticBatch lives, the line joins
// the batch instead.
void write_diagnostic_line(std::span<const std::string_view> line);

// Writes "vantu-hook-handler: ", the pieces and a newline to standard error.
template <typename... Pieces>
void print_diagnostic(const Pieces&... pieces) {
    const std::string_view line[] = {"vantu-hook-handler: ", std::string_view(pieces)..., "\n"};
    write_diagnostic_line(line);
}

// While it lives, the lines printed are gathered and go out together, a
// write per PIPE_BUF bytes of whole lines instead of one per line: a pipe
// takes such a write at once, so lines of concurrent runs still never mix.
// They go out when the batch is full, at flush (call it before the run
// waits, so no line is held back while nothing happens) and when the batch
// ends. A line too long for the batch goes out on its own, in its turn.
// One batch lives at a time: the delivery round's.
class DiagnosticBatch {
public:
    DiagnosticBatch();
    ~DiagnosticBatch();
    DiagnosticBatch(const DiagnosticBatch&) = delete;
    DiagnosticBatch& operator=(const DiagnosticBatch&) = delete;

    void flush();

private:
    friend void write_diagnostic_line(std::span<const std::string_view> line);
    bool add(std::span<const std::string_view> line);

    char text_[PIPE_BUF];
    std::size_t size_ = 0;
};

}  // namespace vantu::hook
