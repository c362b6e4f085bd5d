// Serving the targets of a round at once.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

TEST(SendConcurrently, EveryTargetStartsAndWhatHasEndedIsHandedOverBeforeTheRoundWaits) {
    const vantu::test::TempDir dir;
    vantu::test::SocketListener unread(dir / "unread.sock", vantu::test::SocketListener::Behaviour::never_read);
    vantu::test::SocketListener live(dir / "live.sock");
    // A stall first, then targets that end at once: none of them waits for
    // the stall's bound to start.
    RecordingTargets targets({unread.path(), dir / "gone.sock", live.path(), dir / "gone-too.sock", live.path()});
    // More than the socket buffers hold: the first target stops taking it.
    const std::string big(8 << 20, 'x');
    const std::string_view message[] = {big, "\n"};

    vantu::hook::send_concurrently(message, targets, 1);

    EXPECT_EQ(targets.ended_, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    using Stage = SendRecord::Stage;
    EXPECT_EQ(targets.stages_, (std::vector<Stage>{Stage::write, Stage::connect, Stage::sent, Stage::connect, Stage::sent}));
    ASSERT_FALSE(targets.started_before_waits_.empty());
    EXPECT_EQ(targets.started_before_waits_.front(), 5u);
    EXPECT_EQ(live.wait_for_messages(2).size(), 2u);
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
