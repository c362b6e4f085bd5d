#pragma once

// Shared pieces of the end-to-end tests: temporary directories, running a
// program as a child process with a controlled environment, and stand-in
// desktop-application sockets.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "other_users.hpp"

namespace vantu::test {

// A fresh directory under /var/tmp (short paths keep socket names under the
// 108-byte limit), removed with everything in it at the end of its scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const;

private:
    std::string path_;
};

void write_file(const std::string& path, std::string_view content, unsigned mode = 0644);
std::optional<std::string> read_file_text(const std::string& path);
bool path_exists(const std::string& path);
// Whether an installed application stands where vantu-cli looks first, so a
// stand-in put elsewhere would not be the one started.
bool installed_application_exists();
// strace, which tests use to hold a run at one system call.
inline constexpr const char* strace_program = "/usr/bin/strace";
// Whether strace is there and allowed to trace here.
bool strace_can_trace();
// Whether a connect to the socket file at `path` is refused: nobody listens.
bool refuses_connections(const std::string& path);
void make_dir(const std::string& path, unsigned mode = 0755);
std::vector<std::string> list_dir(const std::string& path);
// A copy of a file from tests/data.
std::string sample(std::string_view name);

struct RunOptions {
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> env;   // NAME=value, the whole environment
    std::string input;              // standard input
    std::string cwd;                // empty: the test's own
    // The directory the child sees as /tmp (a private mount), so fixed /tmp
    // paths such as the debug log never touch the machine's real /tmp. When
    // empty, the run gets a fresh one of its own, removed after it, whenever
    // private_tmp_supported(); a test that must not reach the real /tmp
    // skips without it (skip_without_private_tmp).
    std::string private_tmp;
    // Each source directory mounted over its target path (which must exist)
    // in the child's private mount namespace.
    std::vector<std::pair<std::string, std::string>> bind_mounts;
    // Directories the child sees read-only (a private mount as well).
    std::vector<std::string> read_only_paths;
    int timeout_seconds = 60;
    bool close_stderr = false;  // start the child with descriptor 2 closed
    // Another user the child runs as, with no supplementary groups; the
    // test must be able to act as other users (other_users_available()).
    struct Identity {
        unsigned uid = 0;
        unsigned gid = 0;
    };
    std::optional<Identity> identity;
    // Resource limits (RLIMIT_*, soft and hard value) set in the child.
    std::vector<std::pair<int, unsigned long>> limits;
    // Called with the child's pid once it runs, before its input is
    // written; it must return at once (start a thread for anything slow).
    std::function<void(pid_t)> on_start;
};

struct RunResult {
    int exit_code = -1;    // -1 when ended by a signal
    int term_signal = 0;
    std::string out;
    std::string err;
    pid_t pid = 0;
};

RunResult run_program(const std::string& program, const RunOptions& options);

// Whether runs can be given a private /tmp and mounts of their own: as root
// (or inside the namespace of other_users_available) in a mount namespace;
// as another user in a user namespace with its own mount namespace, inside
// which a nested user namespace maps the user back to its own uid, so the
// program under test still runs as that user.
bool private_tmp_supported();
// Why not, in a few words, when private_tmp_supported() is false.
std::string private_tmp_unsupported_reason();

// Whether the programs under test see root's files as root's. A normal
// user's runs go through a user namespace that maps the user alone (for the
// private /tmp, or among other users), where root's files show as the
// overflow user's, 65534: such a run trusts no folder of root's, /usr and
// "/" among them, so a test whose walk goes past home skips without this.
bool runs_see_root_as_root();

// Skips the current test, with the reason, when runs cannot be given a
// private /tmp: the test would otherwise reach the user's real /tmp (the
// debug log, or the default runtime directory).
#define VANTU_SKIP_WITHOUT_PRIVATE_TMP()                                                       \
    do {                                                                                       \
        if (!::vantu::test::private_tmp_supported()) {                                         \
            GTEST_SKIP() << "needs a private /tmp: " << ::vantu::test::private_tmp_unsupported_reason(); \
        }                                                                                      \
    } while (false)

// An environment with PATH from the test process, HOME and TMPDIR as given.
std::vector<std::string> base_env(const std::string& home, const std::string& tmpdir);

std::vector<std::string> split_lines(std::string_view text);

// Whether `condition` held within `limit`, checked every few milliseconds.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Raises this process's soft descriptor limit to at least `wanted` (the
// test's own listeners hold many); false when the hard limit is lower.
bool allow_descriptors(unsigned long wanted);

// Runs `round` until `rounds` rounds have run or `budget` has passed,
// whichever comes first, and at least once; returns how many ran. Races
// take as long on a slow or instrumented build as on a fast one.
int repeat_within(int rounds, std::chrono::milliseconds budget, const std::function<void()>& round);

// Reads `connection` 64 KiB at a time, pausing `pause` after each read,
// until its end, a failed read or `stop`; what it read.
std::string read_in_trickles(int connection, std::chrono::milliseconds pause, const std::atomic<bool>& stop);

// A stand-in desktop-application socket listening at `path`. A background
// thread accepts connections and records what each carried up to end of
// stream, unless told to misbehave.
class SocketListener {
public:
    enum class Behaviour {
        record,             // accept and read every connection to its end
        accept_then_close,  // accept and close at once without reading
        never_accept,       // listen with a backlog of 0 and never accept
        never_read,         // accept and hold the connection without reading
        trickle,            // accept and read 64 KiB every 100 ms to the end, recording it
        slow_trickle,       // the same, 64 KiB every second: never silent, never done in time
        // Read up to and including the first newline (the client need not end
        // its stream), write `answer`, then close or keep holding the
        // connection. The line read is the recorded message.
        read_line_then_close,
        read_line_then_hold,
        // Read the first line as above, then write `answer` in rounds: each
        // one once the client has read the last, followed by a pause without
        // data; close after the last round. See rounds_taken().
        read_line_then_answer_in_rounds,
        // Read the first line as above, then write one byte of `answer` (a
        // dot when empty) every second, on and on, until the client leaves.
        read_line_then_answer_slowly,
    };
    static constexpr int answer_rounds = 5;
    explicit SocketListener(std::string path, Behaviour behaviour = Behaviour::record, std::string answer = {});
    ~SocketListener();
    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;

    const std::string& path() const { return path_; }
    // Waits up to `limit` for `count` complete messages and returns those seen.
    std::vector<std::string> wait_for_messages(std::size_t count,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::vector<std::string> messages();
    // For each connection answered in rounds: how many answers the client
    // read while staying connected (answer_rounds when it was still there
    // as the listener closed).
    std::vector<int> rounds_taken();

private:
    void serve();
    int answer_in_rounds(int connection);
    void answer_slowly(int connection);

    std::string path_;
    Behaviour behaviour_;
    std::string answer_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<int> rounds_taken_;
    std::vector<int> held_;
    std::thread thread_;
};

// A socket file that is bound but not listening: connecting is refused.
class BoundSocket {
public:
    explicit BoundSocket(const std::string& path);
    ~BoundSocket();
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

private:
    int fd_ = -1;
};

// A listener in a child process, run as `uid` (another user needs
// other_users_available()). It accepts one connection at a time and reads
// it to its end. Being a process, it can be stopped and continued like a
// real application.
//
// With Network::own it binds and listens in a network namespace of its own
// (through a user namespace of its own where a normal user needs one), as an
// application in a sandbox sharing the file system would: the kernel shows
// its socket only to that namespace, while connecting by path still reaches
// it. Whether that could be done is network_error().
class ListenerProcess {
public:
    enum class Network { shared, own };
    ListenerProcess(const std::string& path, unsigned uid, int backlog = 16, Network network = Network::shared);
    ~ListenerProcess();
    ListenerProcess(const ListenerProcess&) = delete;
    ListenerProcess& operator=(const ListenerProcess&) = delete;
    pid_t pid() const { return child_; }
    const std::string& path() const { return path_; }
    // With Network::own: the errno of the step that failed (the listener
    // then does not run), 0 when it listens.
    int network_error() const { return network_error_; }
    // Stops the process and returns once it has stopped, so that it accepts
    // nothing more; false when it could not be stopped.
    bool stop();
    void resume();
    // Bytes the listener received so far (it reports them on a pipe).
    std::string received();
    // Waits up to `limit` until `bytes` bytes have arrived; what arrived.
    std::string wait_for_bytes(std::size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    std::string path_;
    pid_t child_ = -1;
    int report_fd_ = -1;
    std::string received_;
    int network_error_ = 0;
};

// Connections that fill the queue of a listener that does not accept, so
// the next connect has to wait.
class QueueFiller {
public:
    QueueFiller(const std::string& path, int connections);
    ~QueueFiller();
    QueueFiller(const QueueFiller&) = delete;
    QueueFiller& operator=(const QueueFiller&) = delete;
    // Closes the connections (the listener still has them queued).
    void close_all();

private:
    std::vector<int> fds_;
};

}  // namespace vantu::test
