// The delivery round against listeners that stall it: how many targets it
// serves at once, how soon a full queue that frees up is reached, and which
// line a write that stopped part-way prints.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "held_listener.hpp"
#include "hook_run_fixture.hpp"

namespace {

using namespace vantu::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// An event that a reader taking 64 KiB each second drains in over two
// minutes.
const std::string eight_mib_event = "{\"blob\":\"" + std::string(8u << 20, 'z') + "\"}";

class DeliveryRound : public HookRunFixture {
protected:
    // The lines of a run whose round gave up on `path`, given that event.
    static std::string cut_at_the_rounds_end(const std::string& path) {
        const std::size_t announced = payload_for(eight_mib_event.substr(1)).size() + 1;
        return line("sending " + std::to_string(announced) + " bytes to " + path) +
               line("write_all failed for " + path + ": Resource temporarily unavailable (os error 11)") +
               line("done, delivered to 0/1 socket(s)");
    }
};

using DeliveryRoundTiming = DeliveryRound;

// A run in a thread of its own, so the test can watch the listeners while
// it goes on.
class BackgroundRun {
public:
    explicit BackgroundRun(RunOptions options)
        : started_(Clock::now()), thread_([this, options = std::move(options)] {
              result_ = run_program(VANTU_HOOK_HANDLER, options);
          }) {}
    ~BackgroundRun() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    Clock::time_point started() const { return started_; }
    // Waits for the run to end; the result and how long it took.
    std::pair<RunResult, Clock::duration> finish() {
        thread_.join();
        return {result_, Clock::now() - started_};
    }

private:
    Clock::time_point started_;
    RunResult result_;
    std::thread thread_;
};

// Listeners with full queues that never accept, each of which holds a
// delivery to it until its bound gives up.
struct Stalls {
    std::vector<std::unique_ptr<SocketListener>> listeners;
    std::vector<std::unique_ptr<QueueFiller>> fillers;
    std::string registry;  // one entry each, in order

    Stalls(const std::string& dir, int count) {
        for (int i = 0; i < count; ++i) {
            listeners.push_back(std::make_unique<SocketListener>(dir + "/stall-" + std::to_string(i) + ".sock",
                                                                 SocketListener::Behaviour::never_accept));
            fillers.push_back(std::make_unique<QueueFiller>(listeners.back()->path(), 2));
            registry += listeners.back()->path() + "\n";
        }
    }
};

TEST_F(DeliveryRoundTiming, TargetBehindSixtyThreeStallsGetsTheEventAtOnce) {
    if (!allow_descriptors(1024)) {
        GTEST_SKIP() << "needs 1024 descriptors for the stalled listeners";
    }
    const Stalls stalls(runtime_dir_, 63);
    SocketListener live(socket_path("live.sock"));
    write_file(registry_, stalls.registry + live.path() + "\n");

    BackgroundRun run(options_for("hello"));
    const std::vector<std::string> messages = live.wait_for_messages(1, 30s);
    const Clock::duration waited = Clock::now() - run.started();
    const auto [result, elapsed] = run.finish();

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(messages, std::vector<std::string>{"hello\n"});
    // The stalls hold the run for their 5 s bound, but not the 64th target.
    EXPECT_LT(waited, 2500ms);
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_NE(result.err.find(line("done, delivered to 1/64 socket(s)")), std::string::npos) << result.err;
}

TEST_F(DeliveryRoundTiming, FullQueueThatFreesUpIsReachedAtOnce) {
    HeldListener busy(socket_path("busy.sock"));
    write_file(registry_, busy.path() + "\n");

    BackgroundRun run(options_for("hello"));
    // Late in the run's wait, when pauses between connects that kept
    // growing would be long.
    std::this_thread::sleep_until(run.started() + 1600ms);
    busy.let_in();
    const auto freed = Clock::now();
    const std::optional<std::string> message = busy.next_message(10s);
    const Clock::duration reached_after = Clock::now() - freed;
    const auto [result, elapsed] = run.finish();

    EXPECT_EQ(message, "hello\n");
    // The pauses stay near 50 ms; a generous bound for a loaded machine.
    EXPECT_LT(reached_after, 300ms);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, line("sending 6 bytes to " + busy.path()) + line("done, delivered to 1/1 socket(s)"));
}

// The silence bound never fires for a reader that keeps taking bytes; the
// round's end does.
TEST_F(DeliveryRoundTiming, ReaderThatNeverFallsSilentIsCutAtTheRoundsEndAndKept) {
    SocketListener slow(socket_path("slow.sock"), SocketListener::Behaviour::slow_trickle);
    write_file(registry_, slow.path() + "\n");

    const auto start = Clock::now();
    const RunResult result = run(eight_mib_event);
    const Clock::duration elapsed = Clock::now() - start;

    EXPECT_EQ(result.exit_code, 0);
    // The reader is served to the round's end, 10 s, and no longer.
    EXPECT_GE(elapsed, 9s);
    EXPECT_LT(elapsed, 14s);
    EXPECT_EQ(result.err, cut_at_the_rounds_end(slow.path()));
    EXPECT_EQ(read_file_text(registry_), slow.path() + "\n");
}

// The round's end counts from its start: time spent waiting for room in a
// full queue is not given again to the write that follows.
TEST_F(DeliveryRoundTiming, WaitForAFullQueueCountsAgainstTheRound) {
    HeldListener busy(socket_path("busy.sock"));
    write_file(registry_, busy.path() + "\n");

    BackgroundRun run(options_for(eight_mib_event));
    std::this_thread::sleep_until(run.started() + 4s);
    busy.let_in();
    const int connection = busy.accept_next(10s);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        if (connection >= 0) {
            (void)read_in_trickles(connection, 1s, stop);
            ::close(connection);
        }
    });
    const auto [result, elapsed] = run.finish();
    stop = true;
    reader.join();

    ASSERT_GE(connection, 0) << result.err;
    EXPECT_EQ(result.exit_code, 0);
    // 10 s from the start; 14 s when the wait for the queue came on top.
    EXPECT_LT(elapsed, 12500ms);
    EXPECT_EQ(result.err, cut_at_the_rounds_end(busy.path()));
    EXPECT_EQ(read_file_text(registry_), busy.path() + "\n");
}

// However many targets a round has, it never asks poll to watch more
// descriptors than the limit allows, which poll refuses outright: a slow
// reader would then never be written to again and be given up.
TEST_F(DeliveryRound, SlowReaderAmongManyTargetsUnderASmallDescriptorLimitGetsTheWholeEvent) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own checks need descriptors beyond this limit";
#endif
    SocketListener slow(socket_path("slow.sock"), SocketListener::Behaviour::trickle);
    std::string registry = slow.path() + "\n";
    for (int i = 0; i < 80; ++i) {
        registry += socket_path("dead-" + std::to_string(i) + ".sock") + "\n";
    }
    write_file(registry_, registry);
    // Over a second of draining for the reader, so the run must wait on it.
    const std::string event = "{\"blob\":\"" + std::string(1u << 20, 'z') + "\"}";
    RunOptions options = options_for(event);
    options.limits = {{RLIMIT_NOFILE, 16}};

    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.err.find(line("done, delivered to 1/81 socket(s)")), std::string::npos) << result.err;
    const std::vector<std::string> messages = slow.wait_for_messages(1, 30s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].size(), event.size() + std::string("\"claude_pid\":,").size() + 1 +
                                      std::to_string(::getpid()).size());
    EXPECT_EQ(read_file_text(registry_), slow.path() + "\n");
}

// Where a write stopped, not whether it stopped, tells the two lines apart.
// strace makes the first send take only part of the message and holds the
// run, while the listener hangs up, so the next send fails.
TEST_F(DeliveryRound, WriteThatStopsInThePayloadOrAtTheLineFeedSaysSo) {
    if (!strace_can_trace()) {
        GTEST_SKIP() << "needs strace, allowed to trace, to stop a write at a chosen byte";
    }
    struct Case {
        int taken;  // bytes the first send takes of "hello\n"
        const char* line;
    };
    for (const Case& c : {Case{4, "write_all failed for "}, Case{5, "write newline failed for "}}) {
        SCOPED_TRACE(c.taken);
        SocketListener hangs_up(socket_path("hangs-up.sock"), SocketListener::Behaviour::accept_then_close);
        write_file(registry_, hangs_up.path() + "\n");
        RunOptions options = options_for("hello");  // no brace: the payload is the 5 bytes as given
        options.args = {"-qq", "-o", "/dev/null", "-e",
                        "inject=sendmsg:retval=" + std::to_string(c.taken) + ":delay_exit=1000000:when=1",
                        VANTU_HOOK_HANDLER};
        // A sanitized build's leak check cannot work under strace.
        options.env.push_back("ASAN_OPTIONS=detect_leaks=0");

        const RunResult result = run_program(strace_program, options);

        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, line("sending 6 bytes to " + hangs_up.path()) +
                                  line(c.line + hangs_up.path() + ": Broken pipe (os error 32)") +
                                  line("done, delivered to 0/1 socket(s)"));
        // A listener that took the connection is alive: it stays.
        EXPECT_EQ(read_file_text(registry_), hangs_up.path() + "\n");
    }
}

}  // namespace
