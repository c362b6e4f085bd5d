// Serving the targets of a round at once.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "common/unix_socket.hpp"
#include "concurrent_sends.hpp"
#include "harness.hpp"
#include "other_users.hpp"

namespace {

using vantu::hook::ConcurrentSends;
using vantu::hook::SendRecord;

// What a round's loop saw: the records in the order they came back, and at
// each wait how many targets had started and how many records had come.
struct Driven {
    std::vector<SendRecord::Stage> stages;
    std::vector<std::string> failures;
    std::vector<std::size_t> started_at_waits;
    std::vector<std::size_t> taken_at_waits;
};

// Drives the sends to `paths` as a round does.
Driven drive(const std::vector<std::string>& paths, std::span<const std::string_view> message, int silence_seconds) {
    // Every path is absolute: each connect is made from where the test runs.
    vantu::UniqueFd no_runtime_dir;
    vantu::hook::RoundDirs dirs(&no_runtime_dir, false);
    ConcurrentSends sends(message, paths.size(), vantu::WaitBound{std::chrono::seconds(silence_seconds)}, dirs);
    Driven driven;
    SendRecord record;
    while (!sends.finished()) {
        if (sends.can_start()) {
            (void)sends.start(paths[sends.started()], vantu::hook::ConnectsFrom::anywhere);
        } else {
            driven.started_at_waits.push_back(sends.started());
            driven.taken_at_waits.push_back(driven.stages.size());
            sends.wait_for_progress();
        }
        while (sends.take_ended(&record)) {
            driven.stages.push_back(record.stage);
            driven.failures.push_back(record.why.text());
        }
    }
    return driven;
}

// A listener that never accepts: connections wait in its queue, taking
// bytes until the socket buffers are full. Closing it resets them, so a
// stalled send ends when the test says, not when its bound runs out.
class UnacceptedListener {
public:
    explicit UnacceptedListener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        vantu::UnixAddress address;
        vantu::Failure why;
        if (!fd_ || !vantu::unix_address(path, &address, &why) ||
            ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
            ::listen(fd_.get(), 16) != 0) {
            ADD_FAILURE() << "cannot listen at " << path;
        }
    }
    void close() { fd_.reset(); }

private:
    vantu::UniqueFd fd_;
};

using Stage = SendRecord::Stage;

TEST(ConcurrentSends, EveryTargetStartsBeforeTheRoundWaitsAndRecordsComeBackInOrder) {
    const vantu::test::TempDir dir;
    UnacceptedListener stalled(dir / "stalled.sock");
    // Two listeners, so that neither message waits for the other to be read.
    vantu::test::SocketListener live(dir / "live.sock");
    vantu::test::SocketListener live_too(dir / "live-too.sock");
    // More than the socket buffers hold: the first target stops taking it.
    const std::string big(8 << 20, 'x');
    const std::string_view message[] = {big, "\n"};
    // The stall ends once both live targets have their message, whenever
    // that is; the bound is far beyond it, so the live targets never run
    // out of time, however slowly their listeners read.
    std::thread ender([&] {
        (void)live.wait_for_messages(1, std::chrono::seconds(30));
        (void)live_too.wait_for_messages(1, std::chrono::seconds(30));
        stalled.close();
    });

    // A stall first, then targets that end at once: none of them waits for
    // the stall to start.
    const Driven driven =
        drive({dir / "stalled.sock", dir / "gone.sock", live.path(), dir / "gone-too.sock", live_too.path()}, message,
              120);
    ender.join();

    EXPECT_EQ(driven.stages, (std::vector<Stage>{Stage::write, Stage::connect, Stage::sent, Stage::connect, Stage::sent}));
    ASSERT_FALSE(driven.started_at_waits.empty());
    EXPECT_EQ(driven.started_at_waits.front(), 5u);
    EXPECT_EQ(live.messages().size(), 1u);
    EXPECT_EQ(live_too.messages().size(), 1u);
}

TEST(ConcurrentSends, TargetsThatEndedComeBackBeforeTheRoundWaitsForOneBehindThem) {
    const vantu::test::TempDir dir;
    vantu::test::SocketListener unread(dir / "unread.sock", vantu::test::SocketListener::Behaviour::never_read);
    const std::string big(8 << 20, 'x');
    const std::string_view message[] = {big, "\n"};

    const Driven driven = drive({dir / "gone.sock", unread.path()}, message, 1);

    EXPECT_EQ(driven.stages, (std::vector<Stage>{Stage::connect, Stage::write}));
    ASSERT_FALSE(driven.taken_at_waits.empty());
    // The first wait came with the gone target already taken.
    EXPECT_EQ(driven.taken_at_waits.front(), 1u);
}

// A round gives a socket whose connect failed to its next target: a
// listener of another user is still refused on it, and the connection it
// refused is no socket for the target after it.
TEST(ConcurrentSends, AfterFailedConnectsEachTargetIsStillCheckedAndDelivered) {
    VANTU_SKIP_WITHOUT_OTHER_USERS();
    const vantu::test::TempDir dir;
    vantu::test::ListenerProcess foreign(dir / "foreign.sock", 65534);
    vantu::test::SocketListener own(dir / "own.sock");
    std::vector<std::string> paths;
    std::vector<Stage> stages;
    std::vector<std::string> failures;
    const auto add = [&](const std::string& path, Stage stage, const std::string& failure) {
        paths.push_back(path);
        stages.push_back(stage);
        failures.push_back(failure);
    };
    for (int i = 0; i < 8; ++i) {
        add(dir / ("gone-" + std::to_string(i) + ".sock"), Stage::connect, "No such file or directory (os error 2)");
    }
    add(foreign.path(), Stage::connect, "peer runs as uid 65534, neither this user nor root");
    add(own.path(), Stage::sent, "");
    add(dir / "gone.sock", Stage::connect, "No such file or directory (os error 2)");
    add(own.path(), Stage::sent, "");
    const std::string_view message[] = {"hello", "\n"};

    const Driven driven = drive(paths, message, 120);

    EXPECT_EQ(driven.stages, stages);
    EXPECT_EQ(driven.failures, failures);
    EXPECT_EQ(own.wait_for_messages(2), (std::vector<std::string>{"hello\n", "hello\n"}));
    EXPECT_EQ(foreign.received(), "");
}

}  // namespace
