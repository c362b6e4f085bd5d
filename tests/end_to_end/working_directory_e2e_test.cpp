// The working directory and a round: connects from the runtime directory and
// from the one the run started in go on together.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "hook_run_fixture.hpp"

namespace {

using namespace vantu::test;

class WorkingDirectory : public HookRunFixture {
protected:
    WorkingDirectory() : working_(root_ / "working") { make_dir(working_); }

    std::string working_;
};

class WorkingDirectoryTiming : public WorkingDirectory {};

// Stalled listeners in the runtime directory and relative ones, in turn:
// connects to both kinds go on at the same time, from their own
// directories, so the run waits one bound in all, not one per turn.
TEST_F(WorkingDirectoryTiming, StallsInTheRuntimeDirectoryAndRelativeOnesInTurnCostOneBound) {
    std::vector<std::unique_ptr<SocketListener>> stalled;
    std::vector<std::unique_ptr<QueueFiller>> fillers;
    std::string registry;
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        for (const std::string& path : {socket_path("in-" + n + ".sock"), working_ + "/rel-" + n + ".sock"}) {
            stalled.push_back(std::make_unique<SocketListener>(path, SocketListener::Behaviour::never_accept));
            fillers.push_back(std::make_unique<QueueFiller>(path, 4));
        }
        registry += socket_path("in-" + n + ".sock") + "\n" + "rel-" + n + ".sock\n";
    }
    SocketListener live_in(socket_path("live.sock"));
    SocketListener live_relative(working_ + "/live.sock");
    registry += live_in.path() + "\nlive.sock\n";
    write_file(registry_, registry);
    RunOptions options = options_for(R"({"n":1})");
    options.cwd = working_;

    const auto start = std::chrono::steady_clock::now();
    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result.exit_code, 0);
    const std::string sending = "sending " + std::to_string(payload_for(R"("n":1})").size() + 1) + " bytes to ";
    EXPECT_NE(result.err.find(line(sending + live_in.path()) + line(sending + "live.sock") +
                              line("done, delivered to 2/10 socket(s)")),
              std::string::npos)
        << result.err;
    // The stalled listeners stay registered.
    EXPECT_EQ(read_file_text(registry_), registry);
    EXPECT_EQ(live_in.wait_for_messages(1).size(), 1u);
    EXPECT_EQ(live_relative.wait_for_messages(1).size(), 1u);
    EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
    EXPECT_LT(elapsed, std::chrono::seconds(8));
}

}  // namespace
