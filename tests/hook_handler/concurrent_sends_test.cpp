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
        return vantu::unix_address(paths_[index], address, why);
    }
    void ended(std::size_t index, const SendRecord& record) override {
        ended_.push_back(index);
        stages_.push_back(record.stage);
    }
    void before_waiting() override { ended_before_waits_.push_back(ended_.size()); }

    std::vector<std::size_t> ended_;
    std::vector<SendRecord::Stage> stages_;
    std::vector<std::size_t> ended_before_waits_;

private:
    std::vector<std::string> paths_;
};

TEST(SendConcurrently, WhatHasEndedIsHandedOverBeforeTheRoundWaitsForTheRest) {
    const vantu::test::TempDir dir;
    vantu::test::SocketListener unread(dir / "unread.sock", vantu::test::SocketListener::Behaviour::never_read);
    RecordingTargets targets({dir / "gone.sock", unread.path()});
    // More than the socket buffers hold: the second target stops taking it.
    const std::string big(8 << 20, 'x');
    const std::string_view message[] = {big, "\n"};

    vantu::hook::send_concurrently(message, targets, 1);

    EXPECT_EQ(targets.ended_, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(targets.stages_, (std::vector<SendRecord::Stage>{SendRecord::Stage::connect, SendRecord::Stage::write}));
    ASSERT_FALSE(targets.ended_before_waits_.empty());
    // The first wait came with the gone target already reported.
    EXPECT_EQ(targets.ended_before_waits_.front(), 1u);
}

}  // namespace
