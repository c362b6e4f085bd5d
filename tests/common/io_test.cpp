// Reading a whole input: from a pipe, whose size is never known, and from a
// regular file read at its size.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "common/io.hpp"
#include "common/unique_fd.hpp"
#include "harness.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITIZED
#endif
#endif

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

// The address space this process has mapped, in bytes.
// Unused where the sanitizer, which reserves its own shadow memory, skips
// the test that asks.
[[maybe_unused]] std::optional<std::size_t> address_space_in_use() {
    const std::optional<std::string> statm = vantu::test::read_file_text("/proc/self/statm");
    if (!statm) {
        return std::nullopt;
    }
    return std::stoul(*statm) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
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

TEST(ReadAll, PipeInputArrivesWholeWhenNoAddressSpaceIsLeftForAFreshMappingBesideTheBuffer) {
#if defined(ADDRESS_SANITIZED)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
    // 9 MiB grows the buffer to 16.25 MiB. With 20 MiB of address space to
    // spare, its last growth finds no room for a fresh 16.25 MiB mapping
    // beside the 8.25 MiB one it has, and must grow the one it has.
    const std::string text = pattern(9 * mib);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    vantu::UniqueFd read_end(ends[0]);
    vantu::UniqueFd write_end(ends[1]);
    const std::optional<std::size_t> in_use = address_space_in_use();
    ASSERT_TRUE(in_use.has_value());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        write_end.reset();
        const rlimit limit{*in_use + 20 * mib, *in_use + 20 * mib};
        const std::optional<vantu::ReadBuffer> buffer =
            ::setrlimit(RLIMIT_AS, &limit) == 0 ? vantu::read_all(read_end.get()) : std::nullopt;
        ::_exit(!buffer ? 2 : buffer->view() == text ? 0 : 1);
    }
    read_end.reset();
    // A child that stops reading fails the write instead of ending the test.
    struct sigaction ignore_pipe {}, before {};
    ignore_pipe.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore_pipe, &before);
    (void)vantu::write_all(write_end.get(), text);
    ::sigaction(SIGPIPE, &before, nullptr);
    write_end.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: nothing read, 1: read wrong";
#endif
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
