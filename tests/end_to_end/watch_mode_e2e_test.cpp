// `vantu-hook-handler watch` run beside real hook runs: what it shows, how it
// registers and unregisters, and what it refuses.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "hook_run_fixture.hpp"
#include "live_child.hpp"

namespace {

using namespace vantu::test;

std::string decimal(long long value) { return std::to_string(value); }

// "2026-12-15 21:03:07.412 ": the time stamp in front of each message.
const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
constexpr std::size_t stamp_size = 24;

// What watch prints for a message: JSON-style escapes for newlines.
std::string escaped(const std::string& message) {
    std::string shown;
    for (const char c : message) {
        shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return shown;
}

// A client of watch's socket, connected at once (so connections are
// accepted in the order they are made), that writes from a thread of its
// own: the test keeps reading watch's output meanwhile, as watch may wait
// for it to be read before it reads more.
class Sender {
public:
    explicit Sender(const std::string& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        EXPECT_TRUE(connected_) << socket_path << ": " << std::strerror(errno);
    }
    ~Sender() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);  // a write still waiting gives up
        }
        join();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Starts writing `count` bytes that repeat `unit`, after what earlier
    // calls wrote, and then, when `finish`, a newline and the end of the
    // stream; returns at once. A call waits for the writes of the one
    // before: call again only once written() shows they are done.
    void write(std::uint64_t count, const std::string& unit, bool finish = false) {
        join();
        writer_ = std::thread([this, count, unit, finish] {
            // Small pieces, so that written() follows what watch has taken.
            constexpr std::size_t piece = 16u << 10;
            std::string chunk;
            while (chunk.size() < piece + unit.size()) {
                chunk += unit;
            }
            std::uint64_t left = count;
            while (left > 0 && ok_) {
                const std::size_t start = static_cast<std::size_t>(written_ % unit.size());
                const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
                if (!send_some(chunk.data() + start, size, &left)) {
                    return;
                }
            }
            if (finish) {
                std::uint64_t newline = 1;
                while (newline > 0 && send_some("\n", 1, &newline)) {
                }
                if (ok_ && ::shutdown(fd_, SHUT_WR) != 0) {
                    ok_ = false;
                }
            }
        });
    }
    // Waits for the writes; whether everything was written. The test must
    // not wait so while watch may be waiting for its output to be read.
    bool wait_written() {
        join();
        return connected_ && ok_;
    }
    bool end() { return wait_written() && ::shutdown(fd_, SHUT_WR) == 0; }
    std::uint64_t written() const { return written_; }
    // Whether watch has closed its end, which it does once it has the whole
    // message; looks without waiting.
    bool closed_by_watch() const {
        pollfd readable{fd_, POLLIN, 0};
        char byte;
        return ::poll(&readable, 1, 0) == 1 && ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    bool send_some(const char* bytes, std::size_t size, std::uint64_t* left) {
        const ssize_t put = ::send(fd_, bytes, size, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) {
            return true;
        }
        if (put <= 0) {
            ok_ = false;
            return false;
        }
        *left -= static_cast<std::uint64_t>(put);
        written_ += static_cast<std::uint64_t>(put);
        return true;
    }
    void join() {
        if (writer_.joinable()) {
            writer_.join();
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    std::atomic<bool> ok_{true};
    std::atomic<std::uint64_t> written_{0};
    std::thread writer_;
};

const std::string letters = "abcdefghijklmnopqrstuvwxyz";

// The most resident memory a running process has had, in KiB (-1 if unknown).
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + decimal(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmHWM:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

// What watch may hold whatever it receives: its program, 64 connections'
// first 64 KiB and a line, with room for the sanitizers' own memory (some
// 15 MiB). A whole 100 MiB message is far beyond it.
constexpr long watch_bound_kib = 32 * 1024;

void expect_within_bound(pid_t watch) {
    const long kib = peak_kib(watch);
    ::testing::Test::RecordProperty("watch_peak_kib", decimal(kib));
    EXPECT_GT(kib, 0);
    EXPECT_LT(kib, watch_bound_kib);
}

// The first index from `from` on where `text` differs from `count` bytes
// of `unit` repeated, or npos: large texts are compared without copies, and
// a failure shows an index, not megabytes.
std::size_t first_difference(const std::string& text, std::size_t from, std::uint64_t count, const std::string& unit) {
    for (std::size_t i = 0; i < count; ++i) {
        if (from + i >= text.size() || text[from + i] != unit[i % unit.size()]) {
            return from + i;
        }
    }
    return std::string::npos;
}

class WatchMode : public HookRunFixture {
protected:
    // Refusals need no private /tmp; the tests that run hooks skip without one.
    void SetUp() override {}

    std::vector<std::string> env() const { return base_env(root_.path(), root_.path()); }

    // A watch started and seen to have registered its socket; under
    // `umask` when given, which a shell sets before it becomes watch.
    std::unique_ptr<LiveChild> start_watch(const std::vector<std::string>& args, const char* umask = nullptr) {
        std::vector<std::string> shell_args = {"-c", "umask " + std::string(umask != nullptr ? umask : "") +
                                                         " && exec \"$0\" \"$@\"",
                                               VANTU_HOOK_HANDLER};
        shell_args.insert(shell_args.end(), args.begin(), args.end());
        auto watch = umask == nullptr ? std::make_unique<LiveChild>(VANTU_HOOK_HANDLER, args, env())
                                      : std::make_unique<LiveChild>("/bin/sh", shell_args, env());
        const std::string socket = watch_socket(*watch);
        // Registered, and its first line, which follows, printed.
        const bool registered = watch->wait_for([&] {
            const auto text = read_file_text(registry_);
            return text && text->find(socket + "\n") != std::string::npos &&
                   watch->err().find('\n') != std::string::npos;
        });
        EXPECT_TRUE(registered) << watch->err();
        return watch;
    }

    std::string watch_socket(const LiveChild& watch) const {
        return runtime_dir_ + "/watch-" + decimal(watch.pid()) + ".sock";
    }
    std::string watching_line(const LiveChild& watch) const {
        return line("watching " + watch_socket(watch) + " (registered in " + registry_ +
                    "); every hook event is shown as it arrives; stop with Ctrl-C");
    }
    std::string stopped_line(const LiveChild& watch) const {
        return line("stopped; removed " + watch_socket(watch) + ", which the next hook event prunes from the registry");
    }
    static std::string sending(const std::string& payload, const std::string& path) {
        return line("sending " + decimal(static_cast<long long>(payload.size()) + 1) + " bytes to " + path);
    }
};

TEST_F(WatchMode, ShowsEachDeliveredEventOnOneLineAndOnceStoppedIsPrunedByTheNextHookRun) {
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    const auto watch = start_watch({"watch"});
    const std::string socket = watch_socket(*watch);
    EXPECT_EQ(watch->err(), watching_line(*watch));

    const std::string event = sample("user-prompt-submit.json");  // pretty-printed, ends in a newline
    const std::string payload = payload_for(event.substr(1, event.size() - 2));
    const RunResult first = run(event);
    EXPECT_EQ(first.err, sending(payload, socket) + line("done, delivered to 1/1 socket(s)"));
    // Shown as it comes: before the next event is sent.
    ASSERT_TRUE(watch->wait_for([&] { return !watch->out().empty() && watch->out().back() == '\n'; }));
    ASSERT_GT(watch->out().size(), stamp_size);
    EXPECT_TRUE(std::regex_match(watch->out().substr(0, stamp_size), stamp)) << watch->out();
    EXPECT_EQ(watch->out().substr(stamp_size), escaped(payload) + "\n");

    const RunResult second = run("{}");
    EXPECT_EQ(second.exit_code, 0);
    ASSERT_TRUE(watch->wait_for([&] { return split_lines(watch->out()).size() == 2; }));
    EXPECT_EQ(split_lines(watch->out())[1].substr(stamp_size), "{\"claude_pid\":" + decimal(getpid()) + "}");

    ASSERT_EQ(::kill(watch->pid(), SIGTERM), 0);
    EXPECT_EQ(watch->wait_exit(), 0);
    EXPECT_EQ(watch->err(), watching_line(*watch) + stopped_line(*watch));
    EXPECT_FALSE(path_exists(socket));
    EXPECT_EQ(read_file_text(registry_), "\n" + socket + "\n");  // left for the next hook run

    const RunResult after = run("{}");
    EXPECT_EQ(after.err, line("could not connect to " + socket + ": No such file or directory (os error 2) (skipping)") +
                             line("registry now empty, removed file") + line("done, delivered to 0/1 socket(s)"));
    EXPECT_FALSE(path_exists(registry_));
}

TEST_F(WatchMode, RawShowsTheBytesAsReceivedAndCtrlCStopsIt) {
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    const auto watch = start_watch({"watch", "--raw"});
    const std::string event = sample("pre-tool-use.json");
    const std::string payload = payload_for(event.substr(1, event.size() - 2));

    EXPECT_EQ(run(event).exit_code, 0);
    ASSERT_TRUE(watch->wait_for([&] { return watch->out().size() >= payload.size() + 1; }));
    EXPECT_EQ(watch->out(), payload + "\n");

    ASSERT_EQ(::kill(watch->pid(), SIGINT), 0);
    EXPECT_EQ(watch->wait_exit(), 0);
    EXPECT_EQ(watch->err(), watching_line(*watch) + stopped_line(*watch));
    EXPECT_FALSE(path_exists(watch_socket(*watch)));
}

// Events a hook run counted as delivered, still in watch's queue when it
// is told to stop, are shown before it stops.
TEST_F(WatchMode, EventsQueuedWhenItStopsAreShown) {
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "--raw" : "plain");
        const auto watch = start_watch(raw ? std::vector<std::string>{"watch", "--raw"} : std::vector<std::string>{"watch"});
        ASSERT_EQ(::kill(watch->pid(), SIGSTOP), 0);
        std::vector<std::string> payloads;
        for (int n = 0; n < 3; ++n) {
            const std::string event = R"({"queued":)" + decimal(n) + "}";
            const RunResult result = run(event);
            const std::string payload = payload_for(event.substr(1));
            EXPECT_NE(result.err.find(sending(payload, watch_socket(*watch))), std::string::npos) << result.err;
            payloads.push_back(payload);
        }
        ASSERT_EQ(::kill(watch->pid(), SIGTERM), 0);
        ASSERT_EQ(::kill(watch->pid(), SIGCONT), 0);
        (void)watch->wait_for([&] { return watch->err().find("stopped;") != std::string::npos; });
        EXPECT_EQ(watch->wait_exit(), 0);
        for (const std::string& payload : payloads) {
            const std::string out = watch->out();
            std::size_t times = 0;
            for (std::size_t at = out.find(payload); at != std::string::npos; at = out.find(payload, at + 1)) {
                ++times;
            }
            EXPECT_EQ(times, 1u) << payload << " in " << out;
        }
        EXPECT_EQ(watch->err(), watching_line(*watch) + stopped_line(*watch));
        EXPECT_FALSE(path_exists(watch_socket(*watch)));
    }
}

// A run that gives up partway through an event leaves the application a
// prefix and counts the event as not delivered. Watch shows such a message
// marked, on its line or, with --raw, on standard error once the bytes are
// through, and a whole message beside it, with newlines of its own, as it is.
TEST_F(WatchMode, MarksAMessageCutOffButNotAWholeOneBesideIt) {
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    const std::string event = sample("user-prompt-submit.json");  // pretty-printed
    const std::string payload = payload_for(event.substr(1, event.size() - 2));
    struct Cut {
        const char* name;
        std::string bytes;
    };
    const Cut cuts[] = {
        {"the stream ends before the final newline", payload},
        {"the stream ends right after a newline inside", payload.substr(0, payload.find('\n') + 1)},
    };
    for (const bool raw : {false, true}) {
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(std::string(raw ? "--raw, " : "plain, ") + cut.name);
            ::unlink(registry_.c_str());  // without the line of the watch before
            const auto watch = start_watch(raw ? std::vector<std::string>{"watch", "--raw"}
                                               : std::vector<std::string>{"watch"});
            {
                Sender sender(watch_socket(*watch));
                sender.write(cut.bytes.size(), cut.bytes);
                ASSERT_TRUE(sender.end());
                ASSERT_TRUE(watch->wait_for([&] { return sender.closed_by_watch(); }));
            }
            const RunResult whole = run(event);
            EXPECT_EQ(split_lines(whole.err).back(), "vantu-hook-handler: done, delivered to 1/1 socket(s)");
            ASSERT_TRUE(watch->wait_for([&] { return watch->out().find(raw ? payload + "\n" : escaped(payload) + "\n") !=
                                                     std::string::npos; }));
            ASSERT_EQ(::kill(watch->pid(), SIGTERM), 0);
            EXPECT_EQ(watch->wait_exit(), 0);

            const std::string size = decimal(static_cast<long long>(cut.bytes.size()));
            if (raw) {
                EXPECT_EQ(watch->out(), cut.bytes + payload + "\n");
                EXPECT_EQ(watch->err(), watching_line(*watch) +
                                            line("the message just written was cut off after " + size +
                                                 " bytes; an application drops it") +
                                            stopped_line(*watch));
            } else {
                const std::vector<std::string> lines = split_lines(watch->out());
                ASSERT_EQ(lines.size(), 2u) << watch->out();
                EXPECT_EQ(lines[0].substr(stamp_size), escaped(cut.bytes) + " (cut off after " + size + " bytes)");
                EXPECT_EQ(lines[1].substr(stamp_size), escaped(payload));
                EXPECT_EQ(watch->err(), watching_line(*watch) + stopped_line(*watch));
            }
        }
    }
}

// An application's last line without its newline must neither swallow the
// watch's line nor be swallowed: both keep receiving.
TEST_F(WatchMode, RegistersOnALineOfItsOwnBesideTheApplication) {
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    SocketListener app(runtime_dir_ + "/app.sock");
    write_file(registry_, app.path());
    const auto watch = start_watch({"watch"});

    const RunResult hook = run("{\"a\":1}");
    EXPECT_EQ(split_lines(hook.err).back(), "vantu-hook-handler: done, delivered to 2/2 socket(s)");
    EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{payload_for("\"a\":1}") + "\n"});
    ASSERT_TRUE(watch->wait_for([&] { return !watch->out().empty() && watch->out().back() == '\n'; }));
    EXPECT_NE(watch->out().find(payload_for("\"a\":1}") + "\n"), std::string::npos) << watch->out();

    ASSERT_EQ(::kill(watch->pid(), SIGTERM), 0);
    EXPECT_EQ(watch->wait_exit(), 0);
    EXPECT_EQ(read_file_text(registry_), app.path() + "\n" + watch_socket(*watch) + "\n");
}

// Messages of any size and number, finished or not, cost watch the same:
// each line shows a message's first 64 KiB and its size.
TEST_F(WatchMode, ShowsTheStartOfALargeMessageAndItsSizeAndHoldsBoundedMemory) {
    const auto watch = start_watch({"watch"});
    const std::string socket = watch_socket(*watch);
    // Unfinished: watch has read nearly all of each once it is written.
    std::vector<std::unique_ptr<Sender>> unfinished;
    for (int i = 0; i < 8; ++i) {
        unfinished.push_back(std::make_unique<Sender>(socket));
        unfinished.back()->write(16u << 20, letters);
    }
    for (const auto& sender : unfinished) {
        ASSERT_TRUE(sender->wait_written());
    }
    Sender large(socket);
    large.write(100u << 20, letters, true);
    ASSERT_TRUE(watch->wait_for([&] { return !watch->out().empty() && watch->out().back() == '\n'; }));
    ASSERT_TRUE(large.wait_written());
    expect_within_bound(watch->pid());
    // The framing newline is no part of the size.
    const std::string size_shown = "... (104857600 bytes in all)\n";
    ASSERT_EQ(watch->out().size(), stamp_size + 65536 + size_shown.size());
    EXPECT_TRUE(std::regex_match(watch->out().substr(0, stamp_size), stamp));
    EXPECT_EQ(first_difference(watch->out(), stamp_size, 65536, letters), std::string::npos);
    EXPECT_EQ(watch->out().substr(stamp_size + 65536), size_shown);

    // Without a framing newline every byte counts, and the message was cut off.
    for (const auto& sender : unfinished) {
        ASSERT_TRUE(sender->end());
    }
    ASSERT_TRUE(watch->wait_for([&] { return std::count(watch->out().begin(), watch->out().end(), '\n') == 9; }));
    const std::vector<std::string> lines = split_lines(watch->out());
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), stamp_size + 65536 + 34) << i;
        EXPECT_EQ(first_difference(lines[i], stamp_size, 65536, letters), std::string::npos) << i;
        EXPECT_EQ(lines[i].substr(stamp_size + 65536), "... (cut off after 16777216 bytes)") << i;
    }
    ASSERT_EQ(::kill(watch->pid(), SIGTERM), 0);
    EXPECT_EQ(watch->wait_exit(), 0);
}

TEST_F(WatchMode, RawWritesALargeMessageThroughWholeInBoundedMemory) {
    const auto watch = start_watch({"watch", "--raw"});
    constexpr std::uint64_t size = 100u << 20;
    Sender large(watch_socket(*watch));
    large.write(size, letters, true);
    ASSERT_TRUE(watch->wait_for([&] { return watch->out().size() >= size + 1; }, std::chrono::seconds(60)));
    ASSERT_TRUE(large.wait_written());
    EXPECT_EQ(watch->out().size(), size + 1);
    EXPECT_EQ(first_difference(watch->out(), 0, size, letters), std::string::npos);
    EXPECT_EQ(watch->out().back(), '\n');
    expect_within_bound(watch->pid());
    ASSERT_EQ(::kill(watch->pid(), SIGTERM), 0);
    EXPECT_EQ(watch->wait_exit(), 0);
}

// One message streams through as it comes while others wait their turn,
// whole: a small one that has ended and a large one held back.
TEST_F(WatchMode, RawStreamsOneMessageAtATimeInTheOrderTheyCame) {
    const auto watch = start_watch({"watch", "--raw"});
    const std::string socket = watch_socket(*watch);
    constexpr std::uint64_t half = 512u << 10;
    Sender first(socket);
    first.write(half, "a");
    ASSERT_TRUE(watch->wait_for([&] { return first.written() == half && watch->out().size() >= half / 2; }))
        << "nothing written through before the message ended";

    Sender small(socket);
    small.write(1000, "b", true);
    ASSERT_TRUE(watch->wait_for([&] { return small.closed_by_watch(); }));
    Sender held(socket);
    held.write(1u << 20, "c", true);
    ASSERT_TRUE(watch->wait_for([&] { return held.written() >= 64u << 10; }));

    first.write(half, "a", true);
    const std::size_t total = 2 * half + 1 + 1001 + (1u << 20) + 1;
    ASSERT_TRUE(watch->wait_for([&] { return watch->out().size() >= total; }));
    EXPECT_TRUE(first.wait_written() && small.wait_written() && held.wait_written());
    ASSERT_EQ(watch->out().size(), total);
    const std::string& out = watch->out();
    EXPECT_EQ(first_difference(out, 0, 2 * half, "a"), std::string::npos);
    EXPECT_EQ(out[2 * half], '\n');
    EXPECT_EQ(first_difference(out, 2 * half + 1, 1000, "b"), std::string::npos);
    EXPECT_EQ(out[2 * half + 1001], '\n');
    EXPECT_EQ(first_difference(out, 2 * half + 1002, 1u << 20, "c"), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
    ASSERT_EQ(::kill(watch->pid(), SIGTERM), 0);
    EXPECT_EQ(watch->wait_exit(), 0);
}

// Nothing is bound or registered when watch refuses to start.
TEST_F(WatchMode, RefusesADirectoryThatIsNotPrivateOrMissingAndUnknownWords) {
    struct Case {
        const char* name;
        unsigned dir_mode;  // 0: no runtime directory
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"writable by others", 0777, {"watch"},
         line("runtime directory " + runtime_dir_ + " is not private (writable by other users), nothing watched")},
        {"missing", 0, {"watch"},
         line("runtime directory " + runtime_dir_ +
              " cannot be used (No such file or directory (os error 2)), nothing watched; the desktop application "
              "creates it")},
        {"unknown word", 0700, {"watch", "--rwa"}, line("watch takes only --raw, not --rwa (see --help)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::rmdir(runtime_dir_.c_str());
        if (c.dir_mode != 0) {
            make_dir(runtime_dir_);
            ASSERT_EQ(::chmod(runtime_dir_.c_str(), c.dir_mode), 0);
        }
        LiveChild watch(VANTU_HOOK_HANDLER, c.args, env());
        EXPECT_EQ(watch.wait_exit(), 1);
        EXPECT_EQ(watch.out(), "");
        EXPECT_EQ(watch.err(), c.err);
        if (c.dir_mode != 0) {
            EXPECT_EQ(list_dir(runtime_dir_), std::vector<std::string>{});
        }
    }
}

// Another user who can reach the runtime directory sends watch a fake
// event: under a umask that would leave the socket open to all, and even
// holding the right to connect whatever the socket's mode, nothing of it is
// shown, while the user's own message is.
TEST_F(WatchMode, UnderAnyUmaskShowsNothingAnotherUserSends) {
    VANTU_SKIP_WITHOUT_OTHER_USERS();
    constexpr unsigned other_user = 65534;
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    for (const unsigned dir_mode : {0755u, 0711u}) {
        SCOPED_TRACE(dir_mode == 0755u ? "0755 directory" : "0711 directory");
        ASSERT_EQ(::chmod(runtime_dir_.c_str(), dir_mode), 0);
        const auto watch = start_watch({"watch"}, "000");
        const std::string socket = watch_socket(*watch);
        struct stat status {};
        ASSERT_EQ(::lstat(socket.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 077, 0u) << "mode " << std::oct << (status.st_mode & 0777);

        const std::string fake = R"({"hook_event_name":"Stop","faked_by":"another user"})" "\n";
        // Without capabilities, the socket's mode turns the other user away.
        EXPECT_EQ(send_as_other_user(socket, fake, other_user, false), EACCES);
        // With the right to connect anyway, the message reaches watch, which
        // closes it unread.
        EXPECT_EQ(send_as_other_user(socket, fake, other_user, true), 0);
        Sender own(socket);
        own.write(9, R"("genuine")", true);
        ASSERT_TRUE(watch->wait_for([&] { return watch->out().find("\"genuine\"\n") != std::string::npos; }));
        ASSERT_TRUE(own.wait_written());

        ASSERT_EQ(::kill(watch->pid(), SIGTERM), 0);
        EXPECT_EQ(watch->wait_exit(), 0);
        const std::vector<std::string> lines = split_lines(watch->out());
        ASSERT_EQ(lines.size(), 1u) << watch->out();
        EXPECT_EQ(lines[0].substr(stamp_size), R"("genuine")");
        EXPECT_EQ(watch->err(), watching_line(*watch) + stopped_line(*watch));
    }
}

// The process id of a child of `parent`, or -1.
pid_t child_of(pid_t parent) {
    for (const std::string& name : list_dir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat("/proc/" + name + "/stat");
        const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
        // pid (name) state ppid ...
        const std::size_t name_end = text.rfind(')');
        if (name_end == std::string::npos || name_end + 4 >= text.size()) {
            continue;
        }
        if (std::atol(text.c_str() + name_end + 4) == parent) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return -1;
}

// A watch killed as the first process of a PID namespace, as in a sandbox,
// leaves its socket file behind; the next watch there, with the same process
// id, takes the name over. A live watch's socket at that name is left to it.
TEST_F(WatchMode, AsProcessOneTakesOverTheSocketAKilledWatchLeftButNotALiveOne) {
    const std::string unshare = "/usr/bin/unshare";
    if (::access(unshare.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "needs unshare (package util-linux) to start watch in a PID namespace of its own";
    }
    // A user namespace of its own, mapping the user to itself, lets a normal
    // user make the PID namespace; watch still runs as the user. Killing
    // unshare kills its watch.
    const std::vector<std::string> in_own_pid_namespace = {"--map-current-user", "--pid", "--kill-child"};
    RunOptions probe;
    probe.args = in_own_pid_namespace;
    probe.args.push_back("/bin/true");
    probe.env = env();
    if (const RunResult tried = run_program(unshare, probe); tried.exit_code != 0) {
        GTEST_SKIP() << "needs a user namespace with a PID namespace of its own ("
                     << tried.err.substr(0, tried.err.find('\n')) << "): " << user_namespace_advice();
    }
    std::vector<std::string> watch_args = in_own_pid_namespace;
    watch_args.insert(watch_args.end(), {VANTU_HOOK_HANDLER, "watch"});
    const auto start = [&] { return std::make_unique<LiveChild>(unshare, watch_args, env()); };
    const std::string socket = runtime_dir_ + "/watch-1.sock";
    const std::string watching = line("watching " + socket + " (registered in " + registry_ +
                                      "); every hook event is shown as it arrives; stop with Ctrl-C");
    const std::string in_use = line("cannot listen on " + socket + ": Address already in use (os error 98)");

    // What refuses connections but is no socket of the user's (or root's)
    // keeps the name: a connect to a plain file is refused too.
    const bool with_other_users = other_users_available();
    for (const bool others_socket : {false, true}) {
        SCOPED_TRACE(others_socket ? "another user's socket" : "plain file");
        if (others_socket && !with_other_users) {
            continue;  // needs other users: other_users_unavailable_reason()
        }
        std::unique_ptr<BoundSocket> others;
        if (others_socket) {
            others = std::make_unique<BoundSocket>(socket);
            // Open to all, so that its owner alone tells it apart.
            ASSERT_EQ(::lchown(socket.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
        } else {
            write_file(socket, "not a socket\n", 0600);
        }
        ASSERT_TRUE(refuses_connections(socket));
        const auto refused = start();
        EXPECT_EQ(refused->wait_exit(), 1);
        EXPECT_EQ(refused->err(), in_use);
        EXPECT_TRUE(path_exists(socket));
        if (!others_socket) {
            EXPECT_EQ(read_file_text(socket), "not a socket\n");
        }
        ASSERT_EQ(::unlink(socket.c_str()), 0);
    }

    {
        const auto killed = start();
        ASSERT_TRUE(killed->wait_for([&] { return killed->err() == watching; })) << killed->err();
        const pid_t watch = child_of(killed->pid());
        ASSERT_GT(watch, 0);
        ASSERT_EQ(::kill(watch, SIGKILL), 0);
        (void)killed->wait_exit();
        ASSERT_TRUE(wait_until([&] { return refuses_connections(socket); }));
    }

    const auto next = start();
    ASSERT_TRUE(next->wait_for([&] { return next->err() == watching; })) << next->err();
    struct stat taken {};
    ASSERT_EQ(::lstat(socket.c_str(), &taken), 0);
    EXPECT_EQ(taken.st_mode & 077, 0u);
    {
        Sender sender(socket);
        sender.write(7, R"("first")", true);
        EXPECT_TRUE(next->wait_for([&] { return next->out().find("\"first\"\n") != std::string::npos; }));
    }

    const auto beside = start();
    EXPECT_EQ(beside->wait_exit(), 1);
    EXPECT_EQ(beside->err(), in_use);
    struct stat kept {};
    ASSERT_EQ(::lstat(socket.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, taken.st_ino);
    {
        Sender sender(socket);
        sender.write(8, R"("second")", true);
        EXPECT_TRUE(next->wait_for([&] { return next->out().find("\"second\"\n") != std::string::npos; }));
    }

    const pid_t watch = child_of(next->pid());
    ASSERT_GT(watch, 0);
    ASSERT_EQ(::kill(watch, SIGTERM), 0);
    EXPECT_EQ(next->wait_exit(), 0);
    EXPECT_EQ(next->err(), watching + line("stopped; removed " + socket +
                                           ", which the next hook event prunes from the registry"));
    EXPECT_FALSE(path_exists(socket));
}

// The descriptors a process has open, by number.
std::vector<int> open_descriptors(pid_t pid) {
    std::vector<int> numbers;
    for (const std::string& name : list_dir("/proc/" + decimal(pid) + "/fd")) {
        numbers.push_back(std::stoi(name));
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Whether a process is asleep, waiting in a system call.
bool asleep(pid_t pid) {
    std::ifstream stat("/proc/" + decimal(pid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
    const std::size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

// Under a descriptor limit that leaves room for one connection, a second
// sender waits in the queue while the first stays open. Once the first
// ends and frees its descriptor, the second's message is shown too.
TEST_F(WatchMode, UnderALimitThatFitsOneConnectionTheNextMessageIsShownOnceOneFreesUp) {
    const auto watch = start_watch({"watch"});
    const std::string socket = watch_socket(*watch);
    const std::vector<int> at_rest = open_descriptors(watch->pid());
    // New descriptors take the lowest free number: a limit just above it
    // leaves that one alone.
    rlim_t lowest_free = 0;
    while (std::binary_search(at_rest.begin(), at_rest.end(), static_cast<int>(lowest_free))) {
        ++lowest_free;
    }
    const rlimit one_more{lowest_free + 1, lowest_free + 1};
    ASSERT_EQ(::prlimit(watch->pid(), RLIMIT_NOFILE, &one_more, nullptr), 0) << std::strerror(errno);

    Sender first(socket);
    first.write(7, R"("first")");
    ASSERT_TRUE(first.wait_written());
    ASSERT_TRUE(wait_until([&] { return open_descriptors(watch->pid()).size() == at_rest.size() + 1; }))
        << "the first connection was never taken";
    Sender second(socket);
    second.write(8, R"("second")", true);
    ASSERT_TRUE(second.wait_written());
    // The second connection woke watch; asleep again, it has tried to take
    // it and found no descriptor.
    ASSERT_TRUE(wait_until([&] { return asleep(watch->pid()); }));
    EXPECT_EQ(open_descriptors(watch->pid()).size(), at_rest.size() + 1);

    first.write(0, " ", true);  // its framing newline and the end of the stream
    ASSERT_TRUE(first.wait_written());
    const bool both = watch->wait_for([&] { return split_lines(watch->out()).size() == 2; });
    EXPECT_TRUE(both) << watch->out();
    ASSERT_EQ(::kill(watch->pid(), SIGTERM), 0);
    EXPECT_EQ(watch->wait_exit(), 0);
    const std::vector<std::string> lines = split_lines(watch->out());
    ASSERT_EQ(lines.size(), 2u) << watch->out();
    EXPECT_EQ(lines[0].substr(stamp_size), R"("first")");
    EXPECT_EQ(lines[1].substr(stamp_size), R"("second")");
    EXPECT_EQ(watch->err(), watching_line(*watch) + stopped_line(*watch));
}

// Another file renamed over watch's socket is no longer watch's: when watch
// stops, the file stays as it is, and watch says why it removed nothing.
TEST_F(WatchMode, FileRenamedOverItsSocketIsLeftInPlaceWhenItStops) {
    struct Case {
        const char* name;
        bool socket;  // another listener's socket, else a plain file
    };
    for (const Case& c : {Case{"plain file", false}, Case{"another listener's socket", true}}) {
        SCOPED_TRACE(c.name);
        const auto watch = start_watch({"watch"});
        const std::string socket = watch_socket(*watch);
        const std::string replacement = runtime_dir_ + "/replacement";
        std::unique_ptr<SocketListener> other;
        if (c.socket) {
            other = std::make_unique<SocketListener>(replacement);
        } else {
            write_file(replacement, "not watch's\n");
        }
        struct stat before {};
        ASSERT_EQ(::lstat(replacement.c_str(), &before), 0);
        ASSERT_EQ(::rename(replacement.c_str(), socket.c_str()), 0);

        ASSERT_EQ(::kill(watch->pid(), SIGTERM), 0);
        EXPECT_EQ(watch->wait_exit(), 0);

        EXPECT_EQ(watch->err(),
                  watching_line(*watch) + line("stopped; could not remove " + socket + ": replaced by another file"));
        struct stat after {};
        ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_dev, before.st_dev);
        if (!c.socket) {
            EXPECT_EQ(read_file_text(socket), "not watch's\n");
        }
        ::unlink(socket.c_str());
    }
}


// A connection whose read fails has ended like one at its end: its line is
// shown, marked cut off with what came before the error (here nothing), and
// watch waits again instead of polling a connection that stays readable.
TEST_F(WatchMode, ConnectionWhoseReadFailsEndsWithItsLine) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "a sanitized build is linked dynamically: its loader's reads would fail too";
#else
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    if (!strace_can_trace()) {
        GTEST_SKIP() << "needs strace, allowed to trace, to make a read fail";
    }
    const std::vector<std::string> traced_env = env();
    // Watch reads nothing before it serves: every read it makes is of a
    // connection, or of its stop signal.
    LiveChild tracer(strace_program,
                     {"-qq", "-o", "/dev/null", "-e", "trace=read", "-e", "inject=read:error=EIO", VANTU_HOOK_HANDLER,
                      "watch"},
                     traced_env);
    ASSERT_TRUE(tracer.wait_for([&] { return tracer.err().find('\n') != std::string::npos; })) << tracer.err();
    const std::string watching = "watching ";
    const std::size_t socket_at = tracer.err().find(watching);
    ASSERT_NE(socket_at, std::string::npos) << tracer.err();
    const std::string socket = tracer.err().substr(
        socket_at + watching.size(), tracer.err().find(" (registered", socket_at) - socket_at - watching.size());
    pid_t watch = 0;
    std::ifstream(("/proc/" + decimal(tracer.pid()) + "/task/" + decimal(tracer.pid()) + "/children").c_str()) >> watch;
    ASSERT_GT(watch, 0);
    // Whatever happens below, the traced watch does not outlive the test.
    struct Ender {
        pid_t pid;
        bool ended = false;
        ~Ender() {
            if (!ended) {
                ::kill(pid, SIGKILL);
            }
        }
    } ender{watch};

    const RunResult sent = run(R"({"n":1})");
    EXPECT_EQ(sent.err, sending(payload_for(R"("n":1})"), socket) + line("done, delivered to 1/1 socket(s)"));

    const bool shown = tracer.wait_for([&] { return !tracer.out().empty() && tracer.out().back() == '\n'; });
    EXPECT_TRUE(shown) << "no line for the connection whose read failed";
    // Nothing came before the error, and no final newline: a message cut off.
    EXPECT_TRUE(std::regex_match(tracer.out(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  \(cut off after 0 bytes\)\n)")))
        << tracer.out();
    EXPECT_TRUE(wait_until([&] { return asleep(watch); }, std::chrono::seconds(10))) << "watch never waits again";

    ASSERT_EQ(::kill(watch, SIGTERM), 0);
    const int status = tracer.wait_exit();
    ender.ended = status >= 0;
    EXPECT_EQ(status, 0);
    EXPECT_NE(tracer.err().find(line("stopped; removed " + socket + ", which the next hook event prunes from the registry")),
              std::string::npos)
        << tracer.err();
#endif
}

}  // namespace
