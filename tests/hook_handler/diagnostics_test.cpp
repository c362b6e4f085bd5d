// Diagnostic lines on standard error, one at a time and gathered in a batch.

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "diagnostics.hpp"

namespace {

using vantu::UniqueFd;
using vantu::hook::DiagnosticBatch;
using vantu::hook::print_diagnostic;

// Standard error goes to a socket that keeps each write apart while it
// lives; take() reads what came, and records() each write on its own.
class CapturedStandardError {
public:
    CapturedStandardError() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) {
            read_end_ = UniqueFd(ends[0]);
            const UniqueFd write_end(ends[1]);
            const int room = 4 << 20;
            (void)::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
            (void)::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
            (void)::dup2(write_end.get(), STDERR_FILENO);
        }
    }
    ~CapturedStandardError() { (void)::dup2(saved_.get(), STDERR_FILENO); }

    bool ready() const { return read_end_.valid() && saved_.valid(); }

    std::vector<std::string> records() {
        std::vector<std::string> taken;
        std::string buffer(1 << 16, '\0');
        ssize_t n = 0;
        while ((n = ::recv(read_end_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
            taken.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        return taken;
    }

    std::string take() {
        std::string text;
        for (const std::string& record : records()) {
            text += record;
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
    // Each write holds whole lines and, but for the long line alone, no
    // more than a pipe takes at once.
    const std::vector<std::string> writes = err.records();
    std::string all;
    for (const std::string& write : writes) {
        EXPECT_TRUE(write.size() <= PIPE_BUF || write.find('\n') == write.size() - 1) << write.size();
        EXPECT_EQ(write.back(), '\n');
        all += write;
    }
    EXPECT_LT(writes.size(), 20u) << "lines went out one by one";
    EXPECT_EQ(all, expected);
    // Without a batch, a line goes out at once.
    print_diagnostic("done, delivered to 1/2 socket(s)");
    EXPECT_EQ(err.take(), line("done, delivered to 1/2 socket(s)"));
}

}  // namespace
