// Reading a whole input: from a pipe, whose size is never known, and from a
// regular file read at its size.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "common/io.hpp"
#include "common/unique_fd.hpp"
#include "harness.hpp"

namespace {

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

// Bytes that differ from their neighbours, so a piece read to the wrong
// place or twice shows.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    }
    return text;
}

// What read_all makes of `text` fed to a pipe by a writer in uneven pieces.
std::optional<std::string> read_through_pipe(const std::string& text) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const vantu::UniqueFd read_end(ends[0]);
    std::thread writer([&text, write_end = ends[1]] {
        std::size_t done = 0;
        for (std::size_t piece = 1000; done < text.size(); piece = piece * 3 % 70001 + 1) {
            const ssize_t n = ::write(write_end, text.data() + done, std::min(piece, text.size() - done));
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(write_end);
    });
    const std::optional<vantu::ReadBuffer> buffer = vantu::read_all(read_end.get());
    writer.join();
    if (!buffer) {
        return std::nullopt;
    }
    return std::string(buffer->view());
}

TEST(ReadAll, PipeInputArrivesWholeAcrossEveryWayItsBufferGrows) {
    // Around the first read's room, the ordinary pages' end, the first
    // mapping's end and well past it, where the mapping is remapped.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 4 * kib - 1, 4 * kib, 4 * kib + 1, 256 * kib - 1,
                                   256 * kib, 256 * kib + 1, 256 * kib + 2 * mib - 1, 256 * kib + 2 * mib,
                                   256 * kib + 2 * mib + 1, 9 * mib + 3}) {
        SCOPED_TRACE(size);
        const std::string text = pattern(size);
        const std::optional<std::string> read = read_through_pipe(text);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->size(), text.size());
        EXPECT_TRUE(*read == text);
    }
}

TEST(ReadAll, LargePipeInputIsLaidOutForHugePages) {
    // Past its first 256 KiB a large input starts on a 2 MiB boundary: the
    // kernel can then give it huge pages, one fault each instead of 512.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const vantu::UniqueFd read_end(ends[0]);
    const std::string text = pattern(1 * mib);
    std::thread writer([&text, write_end = ends[1]] {
        (void)vantu::write_all(write_end, text);
        ::close(write_end);
    });
    const std::optional<vantu::ReadBuffer> buffer = vantu::read_all(read_end.get());
    writer.join();
    ASSERT_TRUE(buffer.has_value());
    ASSERT_EQ(buffer->view().size(), text.size());
    const auto past_ordinary_pages = reinterpret_cast<std::uintptr_t>(buffer->view().data()) + 256 * kib;
    EXPECT_EQ(past_ordinary_pages % (2 * mib), 0u);
}

TEST(ReadAll, RegularFileArrivesWholeWhateverSizeItWasKnownBy) {
    const vantu::test::TempDir dir;
    for (const std::size_t size : {std::size_t{0}, 4 * kib, 4 * kib + 1, 3 * mib + 5}) {
        SCOPED_TRACE(size);
        const std::string path = dir.path() + "/input";
        const std::string text = pattern(size);
        vantu::test::write_file(path, text);
        // Unknown, known, and known before the file grew to twice that.
        for (const std::optional<off_t> known : {std::optional<off_t>{}, std::optional<off_t>(static_cast<off_t>(size)),
                                                 std::optional<off_t>(static_cast<off_t>(size / 2))}) {
            const vantu::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(file.valid());
            const std::optional<vantu::ReadBuffer> buffer = vantu::read_all(file.get(), known);
            ASSERT_TRUE(buffer.has_value());
            EXPECT_TRUE(buffer->view() == text) << (known ? std::to_string(*known) : "unknown");
        }
    }
}

}  // namespace
