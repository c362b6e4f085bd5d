// Diagnostic lines on standard error, one at a time and gathered in a batch.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/unique_fd.hpp"
#include "diagnostics.hpp"

namespace {

using vantu::UniqueFd;
using vantu::hook::DiagnosticBatch;
using vantu::hook::print_diagnostic;

// Standard error goes to a pipe while it lives; take() reads what came.
class CapturedStandardError {
public:
    CapturedStandardError() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_end_ = UniqueFd(ends[0]);
            const UniqueFd write_end(ends[1]);
            (void)::fcntl(ends[0], F_SETPIPE_SZ, 1 << 20);
            (void)::dup2(write_end.get(), STDERR_FILENO);
        }
    }
    ~CapturedStandardError() { (void)::dup2(saved_.get(), STDERR_FILENO); }

    bool ready() const { return read_end_.valid() && saved_.valid(); }

    std::string take() {
        std::string text;
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(read_end_.get(), buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    UniqueFd saved_{::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10)};
    UniqueFd read_end_;
};

std::string line(const std::string& text) { return "vantu-hook-handler: " + text + "\n"; }

TEST(DiagnosticBatch, LinesWaitForAFlushAndKeepTheirOrderAroundALineTooLongForTheBatch) {
    CapturedStandardError err;
    ASSERT_TRUE(err.ready());
    const std::string long_path = "/" + std::string(6000, 'p');
    std::string expected;
    {
        DiagnosticBatch batch;
        print_diagnostic("sending 10 bytes to /a.sock");
        print_diagnostic("could not connect to /b.sock: Connection refused (os error 111) (skipping)");
        EXPECT_EQ(err.take(), "") << "a line of a batch went out on its own";
        batch.flush();
        expected = line("sending 10 bytes to /a.sock") +
                   line("could not connect to /b.sock: Connection refused (os error 111) (skipping)");
        EXPECT_EQ(err.take(), expected);

        // Many lines, a longer one than a batch holds in their middle: the
        // batch goes out before it, whenever it fills, and at its end.
        expected.clear();
        for (int i = 0; i < 200; ++i) {
            const std::string path = "/sockets/app-" + std::to_string(i) + ".sock";
            print_diagnostic("sending 1044 bytes to ", path);
            expected += line("sending 1044 bytes to " + path);
            if (i == 100) {
                print_diagnostic("could not connect to ", long_path, ": File name too long (os error 36) (skipping)");
                expected += line("could not connect to " + long_path + ": File name too long (os error 36) (skipping)");
            }
        }
    }
    EXPECT_EQ(err.take(), expected);
    // Without a batch, a line goes out at once.
    print_diagnostic("done, delivered to 1/2 socket(s)");
    EXPECT_EQ(err.take(), line("done, delivered to 1/2 socket(s)"));
}

}  // namespace
