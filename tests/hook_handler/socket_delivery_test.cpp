// The round's sends and the working directory: a socket named directly in
// the runtime directory is reached from inside the directory that was
// checked, a relative one from the directory the run started in, and a run
// that goes on after its round is back where it started.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"
#include "harness.hpp"
#include "payload.hpp"
#include "socket_delivery.hpp"

namespace {

using vantu::UniqueFd;
using vantu::hook::AfterRound;
using vantu::test::SocketListener;

ino_t inode_of(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return status.st_ino;
}

ino_t working_dir_inode() {
    struct stat status {};
    EXPECT_EQ(::stat(".", &status), 0);
    return status.st_ino;
}

// A runtime directory swapped for another after it was opened and checked,
// each with a listener at app.sock, and a working directory with its own
// app.sock that the run starts in.
class SwappedRuntimeDir {
public:
    SwappedRuntimeDir()
        : checked_(make(root_ / "checked", 0700)),
          in_checked_(checked_ + "/app.sock"),
          working_(make(root_ / "working", 0755)),
          in_working_(working_ + "/app.sock"),
          dir_(::open(checked_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
          swapped_(::rename(checked_.c_str(), (root_ / "moved").c_str()) == 0 && ::mkdir(checked_.c_str(), 0700) == 0),
          in_lure_(checked_ + "/app.sock"),
          started_in_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_TRUE(dir_.valid() && swapped_ && started_in_.valid());
        EXPECT_EQ(::chdir(working_.c_str()), 0);
    }
    ~SwappedRuntimeDir() { EXPECT_EQ(::fchdir(started_in_.get()), 0); }
    SwappedRuntimeDir(const SwappedRuntimeDir&) = delete;
    SwappedRuntimeDir& operator=(const SwappedRuntimeDir&) = delete;

    static std::string make(const std::string& path, unsigned mode) {
        vantu::test::make_dir(path, mode);
        return path;
    }

    vantu::test::TempDir root_;
    std::string checked_;      // the runtime directory's path
    SocketListener in_checked_;  // moved away with the directory that was checked
    std::string working_;
    SocketListener in_working_;
    UniqueFd dir_;  // the directory that was checked
    bool swapped_;
    SocketListener in_lure_;  // in the directory now at the runtime directory's path
    UniqueFd started_in_;     // the test's own working directory
};

// Standard error into a pipe while it lives.
class CapturedStandardError {
public:
    CapturedStandardError() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_end_ = UniqueFd(ends[0]);
        const UniqueFd write_end(ends[1]);
        EXPECT_EQ(::dup2(write_end.get(), STDERR_FILENO), STDERR_FILENO);
    }
    ~CapturedStandardError() { (void)::dup2(saved_.get(), STDERR_FILENO); }
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

    // What was written, once standard error is back.
    std::string take() {
        (void)::dup2(saved_.get(), STDERR_FILENO);
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(read_end_.get(), buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    UniqueFd saved_{::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10)};
    UniqueFd read_end_;
};

TEST(SendToSockets, ReachesTheCheckedDirectoryByNameAndRelativeTargetsFromTheWorkingDirectory) {
    enum Target { in_runtime_dir, relative };
    struct Case {
        const char* name;
        std::vector<Target> targets;
        AfterRound after;
    };
    const Case cases[] = {
        {"inside, then relative; the run ends", {in_runtime_dir, relative}, AfterRound::run_ends},
        {"relative, then inside; a command follows", {relative, in_runtime_dir}, AfterRound::runs_command},
        {"relative between two inside; the run ends", {in_runtime_dir, relative, in_runtime_dir}, AfterRound::run_ends},
        {"inside between two relative; a command follows", {relative, in_runtime_dir, relative},
         AfterRound::runs_command},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwappedRuntimeDir runtime;
        const std::string in_dir_path = runtime.checked_ + "/app.sock";
        std::vector<std::string_view> targets;
        std::string expected_err;
        std::size_t inside = 0;
        for (const Target target : c.targets) {
            targets.push_back(target == in_runtime_dir ? std::string_view(in_dir_path) : "app.sock");
            expected_err += "vantu-hook-handler: sending 6 bytes to " + std::string(targets.back()) + "\n";
            inside += target == in_runtime_dir ? 1 : 0;
        }
        const ino_t checked = inode_of(runtime.dir_.get());
        const ino_t working = working_dir_inode();
        vantu::hook::RoundTally tally;

        CapturedStandardError err;
        vantu::hook::send_to_sockets(targets, runtime.checked_, &runtime.dir_, vantu::hook::Payload("hello"), c.after,
                                     &tally);
        const std::string printed = err.take();

        EXPECT_EQ(printed, expected_err);
        EXPECT_EQ(tally.delivered, c.targets.size());
        EXPECT_EQ(runtime.in_checked_.wait_for_messages(inside).size(), inside);
        EXPECT_EQ(runtime.in_working_.wait_for_messages(c.targets.size() - inside).size(), c.targets.size() - inside);
        EXPECT_EQ(runtime.in_lure_.messages(), std::vector<std::string>{});
        // Pruning goes on through the directory that was checked.
        EXPECT_TRUE(runtime.dir_.valid() && inode_of(runtime.dir_.get()) == checked);
        if (c.after == AfterRound::runs_command) {
            EXPECT_EQ(working_dir_inode(), working);
        }
    }
}

}  // namespace
