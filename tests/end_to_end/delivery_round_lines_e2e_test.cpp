// When the round's lines reach standard error: each target's lines as soon
// as it and every target before it have ended, in registry order whatever
// order the targets end in. The test decides when each target ends: its
// listener's queue stays full until the test lets the run in, or closes
// the listener. The runs are status-line runs, which touch no fixed path,
// so their standard error can be read while they run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"
#include "held_listener.hpp"
#include "live_child.hpp"

namespace {

using namespace vantu::test;
using namespace std::chrono_literals;

const std::string status_input = R"({"session_id":"s1","model":{"id":"m1"}})";
const std::string status_event =
    R"({"hook_event_name":"StatusLine","session_id":"s1","model":"m1","context_window_size":200000})";

std::string line(const std::string& text) { return "vantu-hook-handler: " + text + "\n"; }
std::string sending(const std::string& path) {
    return line("sending " + std::to_string(status_event.size() + 1) + " bytes to " + path);
}
std::string refused(const std::string& path) {
    return line("could not connect to " + path + ": Connection refused (os error 111) (skipping)");
}

class DeliveryRoundLines : public testing::Test {
protected:
    DeliveryRoundLines() : runtime_dir_(root_ / ("vantu-" + std::to_string(::getuid()))), input_(root_ / "input") {
        make_dir(runtime_dir_, 0700);
        write_file(input_, status_input);
    }

    // A status-line run (no command to chain) against the registry as it
    // is, its standard error read while it runs.
    std::unique_ptr<LiveChild> start_run() const {
        const int input = ::open(input_.c_str(), O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            throw std::runtime_error("cannot open " + input_);
        }
        auto run = std::make_unique<LiveChild>(VANTU_HOOK_HANDLER, std::vector<std::string>{"statusline"},
                                               base_env(root_.path(), root_.path()), input);
        ::close(input);
        return run;
    }

    std::string socket_path(const std::string& name) const { return runtime_dir_ + "/" + name; }
    void write_registry(const std::vector<std::string>& entries) const {
        std::string text;
        for (const std::string& entry : entries) {
            text += entry + "\n";
        }
        write_file(runtime_dir_ + "/active-hook-sockets", text, 0600);
    }

    TempDir root_;
    std::string runtime_dir_;
    std::string input_;
};

// The run's lines for a delivered and a dead target come out while it still
// waits for a third one (its bound is seconds away): the test sees them, and
// only then lets the third one in.
TEST_F(DeliveryRoundLines, LinesOfEndedTargetsAreShownWhileTheRoundWaitsForOneThatStalls) {
    SocketListener live(socket_path("live.sock"));
    const std::string dead = socket_path("dead.sock");
    HeldListener stalled(socket_path("stalled.sock"));
    write_registry({live.path(), dead, stalled.path()});
    const std::string ended_lines = sending(live.path()) + line("could not connect to " + dead +
                                                                ": No such file or directory (os error 2) (skipping)");

    const auto run = start_run();
    (void)run->wait_for([&] { return run->err().size() >= ended_lines.size(); }, 60s);

    ASSERT_EQ(run->err(), ended_lines);
    stalled.let_in();
    EXPECT_EQ(stalled.next_message(), status_event + "\n");
    EXPECT_EQ(run->wait_exit(60s), 0);
    EXPECT_EQ(run->err(), ended_lines + sending(stalled.path()) + line("removed 1 stale socket(s) from registry"));
    EXPECT_EQ(live.wait_for_messages(1), std::vector<std::string>{status_event + "\n"});
}

// Targets end in the order 2, 0, 3, 1, some delivered and some refused, so
// each line tells which target it belongs to. Target 0's line comes out as
// soon as it ends, target 2's only with target 1's, and the whole output is
// in registry order.
TEST_F(DeliveryRoundLines, TargetsEndingOutOfOrderAreReportedInRegistryOrderAsSoonAsTheyCanBe) {
    std::vector<std::unique_ptr<HeldListener>> targets;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        targets.push_back(std::make_unique<HeldListener>(socket_path("target-" + std::to_string(i) + ".sock")));
        paths.push_back(targets.back()->path());
    }
    write_registry(paths);

    const auto run = start_run();
    // 2 is delivered: the test has its whole message once the run has ended it.
    targets[2]->let_in();
    ASSERT_EQ(targets[2]->next_message(), status_event + "\n");
    // 0 is refused: its line shows it ended, and nothing of 2 comes with it.
    targets[0]->close_listener();
    (void)run->wait_for([&] { return run->err().size() >= refused(paths[0]).size(); }, 60s);
    ASSERT_EQ(run->err(), refused(paths[0]));
    targets[3]->let_in();
    ASSERT_EQ(targets[3]->next_message(), status_event + "\n");
    targets[1]->close_listener();

    EXPECT_EQ(run->wait_exit(60s), 0);
    EXPECT_EQ(run->err(), refused(paths[0]) + refused(paths[1]) + sending(paths[2]) + sending(paths[3]) +
                              line("removed 2 stale socket(s) from registry"));
    EXPECT_EQ(read_file_text(runtime_dir_ + "/active-hook-sockets"), paths[2] + "\n" + paths[3] + "\n");
}

}  // namespace
