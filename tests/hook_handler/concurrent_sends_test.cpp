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

namespace {

using vantu::Failure;
using vantu::UnixAddress;
using vantu::hook::SendRecord;
using vantu::hook::SendTargets;

// Targets given by path, recording which had ended each time the sends
// were about to wait.
class RecordingTargets final : public SendTargets {
public:
    explicit RecordingTargets(std::vector<std::string> paths) : paths_(std::move(paths)) {}

    std::size_t count() const override { return paths_.size(); }
    bool address(std::size_t index, UnixAddress* address, Failure* why) const override {
        ++addressed_;
        return vantu::unix_address(paths_[index], address, why);
    }
    void ended(std::size_t index, const SendRecord& record) override {
        ended_.push_back(index);
        stages_.push_back(record.stage);
    }
    void before_waiting() override {
        ended_before_waits_.push_back(ended_.size());
        started_before_waits_.push_back(addressed_);
    }

    std::vector<std::size_t> ended_;
    std::vector<SendRecord::Stage> stages_;
    std::vector<std::size_t> ended_before_waits_;
    std::vector<std::size_t> started_before_waits_;

private:
    std::vector<std::string> paths_;
    mutable std::size_t addressed_ = 0;
};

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

TEST(SendConcurrently, EveryTargetStartsAndWhatHasEndedIsHandedOverBeforeTheRoundWaits) {
    const vantu::test::TempDir dir;
    UnacceptedListener stalled(dir / "stalled.sock");
    // Two listeners, so that neither message waits for the other to be read.
    vantu::test::SocketListener live(dir / "live.sock");
    vantu::test::SocketListener live_too(dir / "live-too.sock");
    // A stall first, then targets that end at once: none of them waits for
    // the stall to start.
    RecordingTargets targets({dir / "stalled.sock", dir / "gone.sock", live.path(), dir / "gone-too.sock",
                              live_too.path()});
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

    vantu::hook::send_concurrently(message, targets, 120);
    ender.join();

    EXPECT_EQ(targets.ended_, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    using Stage = SendRecord::Stage;
    EXPECT_EQ(targets.stages_, (std::vector<Stage>{Stage::write, Stage::connect, Stage::sent, Stage::connect, Stage::sent}));
    ASSERT_FALSE(targets.started_before_waits_.empty());
    EXPECT_EQ(targets.started_before_waits_.front(), 5u);
    EXPECT_EQ(live.messages().size(), 1u);
    EXPECT_EQ(live_too.messages().size(), 1u);
}

TEST(SendConcurrently, TargetsThatEndedAreReportedBeforeTheRoundWaitsForOneBehindThem) {
    const vantu::test::TempDir dir;
    vantu::test::SocketListener unread(dir / "unread.sock", vantu::test::SocketListener::Behaviour::never_read);
    RecordingTargets targets({dir / "gone.sock", unread.path()});
    const std::string big(8 << 20, 'x');
    const std::string_view message[] = {big, "\n"};

    vantu::hook::send_concurrently(message, targets, 1);

    EXPECT_EQ(targets.ended_, (std::vector<std::size_t>{0, 1}));
    ASSERT_FALSE(targets.ended_before_waits_.empty());
    // The first wait came with the gone target already reported.
    EXPECT_EQ(targets.ended_before_waits_.front(), 1u);
}

}  // namespace
