// The hook forwarder under concurrency, size and misbehaving peers: many runs
// at once against a shared registry, a 64 MiB event, listeners that hang up,
// never accept or never read, and a registry it may not rewrite.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "hook_run_fixture.hpp"

namespace {

using namespace vantu::test;

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return hash;
}

class HookLoad : public HookRunFixture {};

struct Fleet {
    std::vector<std::unique_ptr<SocketListener>> live;
    std::string live_registry;  // the live entries as the pruned registry lists them
    std::string full_registry;  // live and dead entries interleaved
};

Fleet make_fleet(const std::string& dir, int count) {
    Fleet fleet;
    for (int i = 0; i < count; ++i) {
        fleet.live.push_back(std::make_unique<SocketListener>(dir + "/live-" + std::to_string(i) + ".sock"));
        fleet.live_registry += fleet.live.back()->path() + "\n";
        fleet.full_registry += fleet.live.back()->path() + "\n" + dir + "/dead-" + std::to_string(i) + ".sock\n";
    }
    return fleet;
}

std::vector<RunResult> run_concurrently(int count, const std::function<RunResult(int)>& run_one) {
    std::vector<RunResult> results(static_cast<std::size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = run_one(i); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return results;
}

TEST_F(HookLoad, ConcurrentRunsDeliverEveryEventOnceAndLeaveOnlyLiveEntries) {
    constexpr int runs = 64;
    Fleet fleet = make_fleet(runtime_dir_, 8);
    write_file(registry_, fleet.full_registry);

    const std::vector<RunResult> results =
        run_concurrently(runs, [&](int i) { return run("{\"n\":" + std::to_string(i) + "}\n"); });

    std::vector<std::string> expected;
    for (int i = 0; i < runs; ++i) {
        expected.push_back(payload_for("\"n\":" + std::to_string(i) + "}") + "\n");
        EXPECT_EQ(results[static_cast<std::size_t>(i)].exit_code, 0) << results[static_cast<std::size_t>(i)].err;
        EXPECT_NE(results[static_cast<std::size_t>(i)].err.find("done, delivered to 8/"), std::string::npos);
    }
    std::sort(expected.begin(), expected.end());
    for (const auto& listener : fleet.live) {
        std::vector<std::string> received = listener->wait_for_messages(runs);
        std::sort(received.begin(), received.end());
        EXPECT_EQ(received, expected) << listener->path();
    }
    EXPECT_EQ(read_file_text(registry_), fleet.live_registry);
    std::vector<std::string> names;
    for (const auto& listener : fleet.live) {
        names.push_back(listener->path().substr(runtime_dir_.size() + 1));
    }
    names.push_back("active-hook-sockets");
    std::sort(names.begin(), names.end());
    // No temporary file left behind; the lock file may stay or go.
    std::vector<std::string> left = list_dir(runtime_dir_);
    std::erase(left, "active-hook-sockets.lock");
    EXPECT_EQ(left, names);
}

TEST_F(HookLoad, RegistryStaysWholeWhileTheApplicationReregisters) {
    Fleet fleet = make_fleet(runtime_dir_, 8);
    write_file(registry_, fleet.full_registry);
    std::set<std::string> known;
    for (const std::string& entry : split_lines(fleet.full_registry)) {
        known.insert(entry);
    }

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> malformed{0};
    // The application registers its sockets again and again, replacing the
    // file whole, as the forwarder does.
    std::thread application([&] {
        const std::string staging = runtime_dir_ + "/.registry-staging";
        while (!done) {
            write_file(staging, fleet.full_registry);
            std::rename(staging.c_str(), registry_.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread reader([&] {
        while (!done) {
            const auto text = read_file_text(registry_);
            if (!text) {
                continue;
            }
            ++reads;
            // Every entry the application wrote, none more than once: it
            // lists each socket once, so a repeat is the runs' doing.
            bool whole = !text->empty() && text->back() == '\n';
            std::set<std::string> seen;
            for (const std::string& entry : split_lines(*text)) {
                whole = whole && known.count(entry) == 1 && seen.insert(entry).second;
            }
            if (!whole) {
                ++malformed;
            }
        }
    });

    const std::vector<RunResult> results =
        run_concurrently(32, [&](int i) { return run("{\"n\":" + std::to_string(i) + "}"); });
    done = true;
    application.join();
    reader.join();

    for (const RunResult& result : results) {
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.term_signal, 0);
    }
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(malformed.load(), 0);
    for (const auto& listener : fleet.live) {
        EXPECT_EQ(listener->wait_for_messages(32).size(), 32u) << listener->path();
    }
    // Each event reached each listener once, not more.
    for (const auto& listener : fleet.live) {
        EXPECT_EQ(listener->wait_for_messages(33, std::chrono::milliseconds(100)).size(), 32u) << listener->path();
    }
}

TEST_F(HookLoad, SixtyFourMebibyteEventArrivesByteExactInBoundedMemory) {
    SocketListener app(socket_path("app.sock"));
    write_file(registry_, app.path() + "\n");
    const std::string body(64u << 20, 'x');
    const std::string event = "{\"blob\":\"" + body + "\"}";

    // The forwarder runs under peak-rss, which reaches it through an open
    // descriptor because a private /tmp may hide the build tree.
    const int program = ::open(VANTU_HOOK_HANDLER, O_PATH);
    ASSERT_GE(program, 0);
    RunOptions options = options_for(event);
    const std::string rss_file = root_ / "peak-rss";
    options.args = {rss_file, "/proc/self/fd/" + std::to_string(program)};
    const RunResult result = run_program(VANTU_PEAK_RSS, options);
    ::close(program);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The forwarder's parent here is peak-rss.
    const std::string expected =
        "{\"claude_pid\":" + std::to_string(result.pid) + ",\"blob\":\"" + body + "\"}\n";
    const std::vector<std::string> messages = app.wait_for_messages(1, std::chrono::seconds(60));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].size(), expected.size());
    EXPECT_EQ(fnv1a(messages[0]), fnv1a(expected));
#ifndef VANTU_SANITIZED_BUILD
    const auto peak_kib = read_file_text(rss_file);
    ASSERT_TRUE(peak_kib.has_value());
    EXPECT_LT(std::stol(*peak_kib) * 1024, 4 * static_cast<long>(event.size()));
#endif
}

// Measures how long a run waits: run on its own, not beside other tests.
using HookLoadTiming = HookLoad;

TEST_F(HookLoad, SlowReaderGetsTheWholeEventAndStaysRegistered) {
    // Draining 640 KiB a second, the reader needs over 6 s for this event:
    // longer than the bound, but it never falls silent.
    SocketListener slow(socket_path("slow.sock"), SocketListener::Behaviour::trickle);
    const std::string dead = socket_path("dead.sock");
    write_file(registry_, slow.path() + "\n" + dead + "\n");
    const std::string rest = "\"blob\":\"" + std::string(4u << 20, 'z') + "\"}";

    const RunResult result = run("{" + rest);

    EXPECT_EQ(result.exit_code, 0);
    const std::string payload = payload_for(rest);
    EXPECT_EQ(result.err,
              line("sending " + std::to_string(payload.size() + 1) + " bytes to " + slow.path()) +
                  line("could not connect to " + dead + ": No such file or directory (os error 2) (skipping)") +
                  line("removed 1 stale socket(s) from registry") + line("done, delivered to 1/2 socket(s)"));
    const std::vector<std::string> messages = slow.wait_for_messages(1, std::chrono::seconds(30));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].size(), payload.size() + 1);
    EXPECT_EQ(fnv1a(messages[0]), fnv1a(payload + "\n"));
    EXPECT_EQ(read_file_text(registry_), slow.path() + "\n");
}

// A registered application in a process of its own, stopped (as in a
// debugger or on Ctrl-Z) with its small queue full, until resumed.
struct StoppedApplication {
    StoppedApplication(const std::string& path, const std::string& registry)
        : app(path, ::getuid(), 1), stopped(app.stop()), fillers(path, 8) {
        write_file(registry, path + "\n");
    }
    void resume() {
        fillers.close_all();
        app.resume();
    }

    ListenerProcess app;
    bool stopped;
    QueueFiller fillers;
};

// What a delivered run prints for one target.
std::string delivered_lines(const std::string& payload, const std::string& path) {
    return "vantu-hook-handler: sending " + std::to_string(payload.size() + 1) + " bytes to " + path +
           "\nvantu-hook-handler: done, delivered to 1/1 socket(s)\n";
}

TEST_F(HookLoad, StoppedApplicationStaysRegisteredAndGetsLaterEvents) {
    StoppedApplication stopped(socket_path("app.sock"), registry_);
    ASSERT_TRUE(stopped.stopped);
    const ListenerProcess& app = stopped.app;

    const RunResult while_stopped = run(R"({"n":1})");

    EXPECT_EQ(while_stopped.exit_code, 0);
    EXPECT_EQ(while_stopped.err, line("could not connect to " + app.path() +
                                      ": Resource temporarily unavailable (os error 11) (skipping)") +
                                     line("done, delivered to 0/1 socket(s)"));
    EXPECT_EQ(read_file_text(registry_), app.path() + "\n");

    stopped.resume();
    const RunResult continued = run(R"({"n":2})");

    const std::string payload = payload_for(R"("n":2})");
    EXPECT_EQ(continued.exit_code, 0);
    EXPECT_EQ(continued.err, delivered_lines(payload, app.path()));
    EXPECT_EQ(stopped.app.wait_for_bytes(payload.size() + 1), payload + "\n");
}

TEST_F(HookLoad, SignalDuringTheWaitForRoomIsNotAFailure) {
    StoppedApplication stopped(socket_path("app.sock"), registry_);
    ASSERT_TRUE(stopped.stopped);

    // While the run waits for room, it is stopped and continued (Ctrl-Z and
    // fg), which interrupts the wait; then the application catches up.
    std::thread interrupter;
    RunOptions options = options_for(R"({"n":1})");
    options.on_start = [&](pid_t run) {
        interrupter = std::thread([&, run] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            ::kill(run, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::kill(run, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            stopped.resume();
        });
    };
    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);
    interrupter.join();

    const std::string payload = payload_for(R"("n":1})");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, delivered_lines(payload, stopped.app.path()));
    EXPECT_EQ(stopped.app.wait_for_bytes(payload.size() + 1), payload + "\n");
}

// What a run prints for each kind of target, and whether it is pruned.
enum class Kind { live, unread, full_queue, dead };

std::string target_lines(Kind kind, const std::string& path, std::size_t message_size) {
    const std::string sending = "vantu-hook-handler: sending " + std::to_string(message_size) + " bytes to " + path + "\n";
    const std::string again = "Resource temporarily unavailable (os error 11)";
    switch (kind) {
        case Kind::live: return sending;
        case Kind::unread: return sending + "vantu-hook-handler: write_all failed for " + path + ": " + again + "\n";
        case Kind::full_queue: return "vantu-hook-handler: could not connect to " + path + ": " + again + " (skipping)\n";
        case Kind::dead:
            return "vantu-hook-handler: could not connect to " + path + ": No such file or directory (os error 2) (skipping)\n";
    }
    return {};
}

struct Entry {
    Kind kind;
    std::string path;
};

// The round's expected standard error and the registry it leaves.
struct Expected {
    std::string err;
    std::string registry;
    std::size_t delivered = 0;
    std::size_t dead = 0;
};

Expected expect_for(const std::vector<Entry>& entries, std::size_t message_size) {
    Expected expected;
    for (const Entry& entry : entries) {
        expected.err += target_lines(entry.kind, entry.path, message_size);
        if (entry.kind == Kind::dead) {
            ++expected.dead;
        } else {
            expected.registry += entry.path + "\n";
        }
        expected.delivered += entry.kind == Kind::live ? 1 : 0;
    }
    if (expected.dead > 0) {
        expected.err += "vantu-hook-handler: removed " + std::to_string(expected.dead) + " stale socket(s) from registry\n";
    }
    expected.err += "vantu-hook-handler: done, delivered to " + std::to_string(expected.delivered) + "/" +
                    std::to_string(entries.size()) + " socket(s)\n";
    return expected;
}

std::string registry_of(const std::vector<Entry>& entries) {
    std::string text;
    for (const Entry& entry : entries) {
        text += entry.path + "\n";
    }
    return text;
}

// Listeners that make no progress, whether their queue stays full or they
// never read, cost one bound together however many there are, far past the
// targets always served at once; they stay registered, while the live
// entries among them are delivered and the dead ones pruned.
TEST_F(HookLoadTiming, StalledListenersAmongLiveAndDeadEntriesCostOneBoundTogether) {
    if (!allow_descriptors(4096)) {
        GTEST_SKIP() << "needs 4096 descriptors for the stalled listeners";
    }
    SocketListener live(socket_path("live.sock"));
    std::vector<std::unique_ptr<SocketListener>> stalled;
    std::vector<std::unique_ptr<QueueFiller>> fillers;
    auto add_stalled = [&](const std::string& name, SocketListener::Behaviour behaviour) {
        stalled.push_back(std::make_unique<SocketListener>(socket_path(name), behaviour));
        if (behaviour == SocketListener::Behaviour::never_accept) {
            fillers.push_back(std::make_unique<QueueFiller>(stalled.back()->path(), 4));
        }
        return stalled.back()->path();
    };
    using B = SocketListener::Behaviour;
    // A stall comes first, so every line after it has to wait for it.
    std::vector<Entry> entries = {
        {Kind::full_queue, add_stalled("full-0.sock", B::never_accept)},
        {Kind::live, live.path()},
        {Kind::unread, add_stalled("unread-0.sock", B::never_read)},
        {Kind::dead, socket_path("dead-0.sock")},
        {Kind::unread, add_stalled("unread-1.sock", B::never_read)},
        {Kind::live, live.path()},
        {Kind::full_queue, add_stalled("full-1.sock", B::never_accept)},
        {Kind::unread, add_stalled("unread-2.sock", B::never_read)},
    };
    // Some two hundred stalls in all, with live and dead entries among them
    // far past the 64 targets always served at once.
    for (int i = 2; i < 200; ++i) {
        const std::string n = std::to_string(i);
        entries.push_back({Kind::full_queue, add_stalled("full-" + n + ".sock", B::never_accept)});
        if (i % 20 == 0) {
            entries.push_back({Kind::unread, add_stalled("unread-" + n + ".sock", B::never_read)});
        }
        if (i % 50 == 0) {
            entries.push_back({Kind::live, live.path()});
            entries.push_back({Kind::dead, socket_path("dead-" + n + ".sock")});
        }
    }
    write_file(registry_, registry_of(entries));
    // Larger than the socket buffers, so the writes to the readers that
    // never read have to wait.
    const std::string rest = "\"blob\":\"" + std::string(4u << 20, 'y') + "\"}";
    RunOptions options = options_for("{" + rest);
    // The limit leaves room for every stall at once, as a usual one does.
    options.limits = {{RLIMIT_NOFILE, 1024}};

    const auto start = std::chrono::steady_clock::now();
    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    const std::string payload = payload_for(rest);
    const Expected expected = expect_for(entries, payload.size() + 1);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(read_file_text(registry_), expected.registry);
    EXPECT_EQ(live.wait_for_messages(expected.delivered), std::vector<std::string>(expected.delivered, payload + "\n"));
    // Every stall waited out its own 5 s of silence, at the same time as the
    // others: one bound, well under two.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
    EXPECT_LT(elapsed, std::chrono::seconds(8));
}

TEST_F(HookLoadTiming, MoreTargetsThanAreServedAtOnceAreReportedInRegistryOrder) {
    std::vector<std::unique_ptr<SocketListener>> live;
    for (int i = 0; i < 4; ++i) {
        live.push_back(std::make_unique<SocketListener>(socket_path("live-" + std::to_string(i) + ".sock")));
    }
    // Two listeners with full queues, the second far beyond the first
    // targets served at once: it starts as soon as a place is free, not when
    // the first stall ends.
    SocketListener first_stall(socket_path("stall-0.sock"), SocketListener::Behaviour::never_accept);
    const QueueFiller first_fillers(first_stall.path(), 4);
    SocketListener late_stall(socket_path("stall-1.sock"), SocketListener::Behaviour::never_accept);
    const QueueFiller late_fillers(late_stall.path(), 4);
    constexpr int count = 150;
    std::vector<Entry> entries;
    std::vector<std::size_t> expected_per_live(live.size());
    for (int i = 0; i < count; ++i) {
        if (i == 0 || i == 100) {
            entries.push_back({Kind::full_queue, i == 0 ? first_stall.path() : late_stall.path()});
        } else if (i % 3 == 0) {
            entries.push_back({Kind::dead, socket_path("dead-" + std::to_string(i) + ".sock")});
        } else {
            entries.push_back({Kind::live, live[static_cast<std::size_t>(i) % live.size()]->path()});
            ++expected_per_live[static_cast<std::size_t>(i) % live.size()];
        }
    }
    write_file(registry_, registry_of(entries));

    const auto start = std::chrono::steady_clock::now();
    const RunResult result = run(R"({"n":1})");
    const auto elapsed = std::chrono::steady_clock::now() - start;

    const std::string payload = payload_for(R"("n":1})");
    const Expected expected = expect_for(entries, payload.size() + 1);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(read_file_text(registry_), expected.registry);
    for (std::size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(live[i]->wait_for_messages(expected_per_live[i]).size(), expected_per_live[i]) << live[i]->path();
    }
    EXPECT_LT(elapsed, std::chrono::seconds(8));
}

TEST_F(HookLoad, TargetBeyondTheDescriptorLimitWaitsForItsTurnAndIsNotPruned) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own checks need descriptors beyond this limit";
#endif
    // Under this limit the run has descriptors for two sockets beside its
    // standard streams and the runtime directory: the two stalls hold them.
    SocketListener first_stall(socket_path("stall-0.sock"), SocketListener::Behaviour::never_accept);
    const QueueFiller first_fillers(first_stall.path(), 4);
    SocketListener second_stall(socket_path("stall-1.sock"), SocketListener::Behaviour::never_accept);
    const QueueFiller second_fillers(second_stall.path(), 4);
    SocketListener live(socket_path("live.sock"));
    const std::vector<Entry> entries = {
        {Kind::full_queue, first_stall.path()}, {Kind::full_queue, second_stall.path()}, {Kind::live, live.path()}};
    write_file(registry_, registry_of(entries));
    RunOptions options = options_for(R"({"n":1})");
    options.limits = {{RLIMIT_NOFILE, 6}};

    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);

    const std::string payload = payload_for(R"("n":1})");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, expect_for(entries, payload.size() + 1).err);
    EXPECT_EQ(live.wait_for_messages(1), std::vector<std::string>{payload + "\n"});
    EXPECT_EQ(read_file_text(registry_), registry_of(entries));
}

// A listening socket that never accepts, with room in its queue: a connect
// to it succeeds and the connection then takes only what fits its buffer.
// The test can see the connection arrive.
class UnacceptedListener {
public:
    explicit UnacceptedListener(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
            throw std::runtime_error("cannot listen at " + path);
        }
    }
    ~UnacceptedListener() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    UnacceptedListener(const UnacceptedListener&) = delete;
    UnacceptedListener& operator=(const UnacceptedListener&) = delete;

    const std::string& path() const { return path_; }
    // Whether a connection arrived within `limit`.
    bool wait_for_connection(std::chrono::milliseconds limit) const {
        pollfd pending{fd_, POLLIN, 0};
        return ::poll(&pending, 1, static_cast<int>(limit.count())) == 1;
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST_F(HookLoad, ApplicationContinuedWithinTheRoundGetsTheEvent) {
    StoppedApplication stopped(socket_path("app.sock"), registry_);
    ASSERT_TRUE(stopped.stopped);
    const UnacceptedListener holder(socket_path("holder.sock"));
    write_file(registry_, stopped.app.path() + "\n" + holder.path() + "\n");
    const std::string rest = "\"blob\":\"" + std::string(4u << 20, 'c') + "\"}";

    const std::string payload = payload_for(rest);

    // Once the round is under way (it reached the second target while the
    // first waits for room), the application continues, and its bytes are
    // collected while the run goes on.
    std::thread resumer;
    std::string received;
    RunOptions options = options_for("{" + rest);
    options.on_start = [&](pid_t) {
        resumer = std::thread([&] {
            (void)holder.wait_for_connection(std::chrono::seconds(10));
            stopped.resume();
            received = stopped.app.wait_for_bytes(payload.size() + 1, std::chrono::seconds(30));
        });
    };
    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);
    resumer.join();

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, expect_for({{Kind::live, stopped.app.path()}, {Kind::unread, holder.path()}},
                                     payload.size() + 1)
                              .err);
    EXPECT_EQ(received.size(), payload.size() + 1);
    EXPECT_EQ(fnv1a(received), fnv1a(payload + "\n"));
    EXPECT_EQ(read_file_text(registry_), stopped.app.path() + "\n" + holder.path() + "\n");
}

TEST_F(HookLoad, DebugLogAtTheFileSizeLimitNeitherKillsTheRunNorStopsDelivery) {
    SocketListener app(socket_path("app.sock"));
    write_file(registry_, app.path() + "\n");
    const std::string log_path = private_tmp_ + "/vantu-hook-debug.log";
    constexpr unsigned long limit = 4096;
    struct Case {
        std::size_t log_size;
        std::size_t size_after;  // a record past the limit is skipped, one across it cut
    };
    for (const Case c : {Case{8192, 8192}, Case{4000, limit}}) {
        SCOPED_TRACE(c.log_size);
        write_file(log_path, std::string(c.log_size, 'x'), 0600);
        RunOptions options = options_for(R"({"pad":")" + std::string(500, 'p') + "\"}");
        options.limits = {{RLIMIT_FSIZE, limit}};

        const RunResult result = run_program(VANTU_HOOK_HANDLER, options);

        EXPECT_EQ(result.term_signal, 0);
        EXPECT_EQ(result.exit_code, 0);
        const std::vector<std::string> lines = split_lines(result.err);
        ASSERT_FALSE(lines.empty()) << "nothing on standard error";
        EXPECT_EQ(lines.back(), "vantu-hook-handler: done, delivered to 1/1 socket(s)");
        EXPECT_EQ(read_file_text(log_path).value_or("").size(), c.size_after);
    }
    EXPECT_EQ(app.wait_for_messages(2).size(), 2u);
}

TEST_F(HookLoad, HundredThousandDeadEntriesArePrunedAroundTheLiveOne) {
    SocketListener live(socket_path("live.sock"));
    constexpr int dead = 100000;
    std::string registry;
    for (int i = 0; i < dead; ++i) {
        registry += socket_path("dead-" + std::to_string(i) + ".sock") + "\n";
        if (i == dead / 2) {
            registry += live.path() + "\n";
        }
    }
    write_file(registry_, registry);

    const RunResult result = run(R"({"a":1})");

    EXPECT_EQ(result.exit_code, 0);
    const std::vector<std::string> lines = split_lines(result.err);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "vantu-hook-handler: removed 100000 stale socket(s) from registry");
    EXPECT_EQ(lines.back(), "vantu-hook-handler: done, delivered to 1/100001 socket(s)");
    EXPECT_EQ(read_file_text(registry_), live.path() + "\n");
}

TEST_F(HookLoad, RunningOutOfMemoryNeverEndsARunAbnormally) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#else
    // A large registry and a large event under address-space limits from
    // too small to read anything to nearly enough: at some of them the
    // registry, its entries or the pruned text cannot be held.
    std::string registry;
    for (int i = 0; i < 100000; ++i) {
        registry += socket_path("dead-" + std::to_string(i) + ".sock") + "\n";
    }
    const std::string event = "{\"blob\":\"" + std::string(4u << 20, 'm') + "\"}";
    for (const unsigned long mib : {4ul, 8ul, 12ul, 16ul, 24ul, 32ul, 48ul, 64ul}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        write_file(registry_, registry);
        RunOptions options = options_for(event);
        options.limits = {{RLIMIT_AS, mib << 20}};

        const RunResult result = run_program(VANTU_HOOK_HANDLER, options);

        EXPECT_EQ(result.term_signal, 0);
        EXPECT_EQ(result.exit_code, 0);
    }
#endif
}

TEST_F(HookLoad, MidSizedEventArrivesUnderAnAddressSpaceLimitThatLeavesNoRoomForALargeBuffer) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#else
    SocketListener app(socket_path("app.sock"));
    const auto delivered_under = [&](const std::string& rest, unsigned long limit) {
        write_file(registry_, app.path() + "\n");
        RunOptions options = options_for("{" + rest);
        options.limits = {{RLIMIT_AS, limit}};
        const RunResult result = run_program(VANTU_HOOK_HANDLER, options);
        return result.exit_code == 0 && result.err.find("done, delivered to 1/1 socket(s)") != std::string::npos;
    };
    // The least limit, in steps of 64 KiB, under which a small event arrives.
    const std::string small = R"("n":1})";
    unsigned long least = 0;
    for (unsigned long limit = 256ul << 10; limit <= 64ul << 20; limit += 64ul << 10) {
        if (delivered_under(small, limit)) {
            least = limit;
            break;
        }
    }
    ASSERT_NE(least, 0ul) << "no limit up to 64 MiB let a small event through";
    // 1 MiB more is room for a 100 KiB event read in growing steps, but not
    // for the 2 MiB mapping a large event goes to.
    const std::string rest = "\"blob\":\"" + std::string(100u << 10, 'm') + "\"}";
    EXPECT_TRUE(delivered_under(rest, least + (1ul << 20))) << "limit " << least + (1ul << 20);
    const std::vector<std::string> messages = app.wait_for_messages(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], payload_for(rest) + "\n");
#endif
}

TEST_F(HookLoad, ReadOnlyRuntimeDirectoryLeavesRegistryAsItWas) {
    SocketListener live(socket_path("live.sock"));
    const std::string text = live.path() + "\n\n  " + socket_path("dead.sock") + "\n";
    write_file(registry_, text);
    RunOptions options = options_for("{}");
    options.read_only_paths = {runtime_dir_};

    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);

    EXPECT_EQ(result.exit_code, 0);
    const std::vector<std::string> lines = split_lines(result.err);
    ASSERT_EQ(lines.size(), 4u) << result.err;
    EXPECT_EQ(lines[2], "vantu-hook-handler: failed to update registry: Read-only file system (os error 30)");
    EXPECT_EQ(lines[3], "vantu-hook-handler: done, delivered to 1/2 socket(s)");
    EXPECT_EQ(read_file_text(registry_), text);
    EXPECT_EQ(list_dir(runtime_dir_), (std::vector<std::string>{"active-hook-sockets", "live.sock"}));
}

}  // namespace
