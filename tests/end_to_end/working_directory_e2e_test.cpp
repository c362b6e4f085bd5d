// The working directory and a round: each target reached where its path
// leads, relative ones from the directory the run started in, and a
// status-line command run there even by a run at its descriptor limit.

#include <gtest/gtest.h>

#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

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

// A socket named in the runtime directory is reached there, a relative one
// from the working directory the run started in, one elsewhere of the same
// name there; in any order, and nothing is pruned.
TEST_F(WorkingDirectory, EachTargetIsReachedWhereItsPathLeads) {
    const std::string elsewhere = root_ / "elsewhere";
    make_dir(elsewhere);
    SocketListener in_runtime_dir(socket_path("app.sock"));
    SocketListener in_working_dir(working_ + "/app.sock");
    SocketListener in_elsewhere(elsewhere + "/app.sock");
    const std::string runtime_entry = in_runtime_dir.path();
    const std::string elsewhere_entry = in_elsewhere.path();
    const std::vector<std::vector<std::string>> cases = {
        {runtime_entry, "app.sock"},
        {"app.sock", runtime_entry, "./app.sock"},
        {elsewhere_entry, runtime_entry},
        {runtime_entry, elsewhere_entry, "app.sock", runtime_entry},
    };
    const std::string sending = "sending " + std::to_string(payload_for(R"("n":1})").size() + 1) + " bytes to ";
    std::size_t in_runtime_dir_count = 0;
    std::size_t in_working_dir_count = 0;
    std::size_t in_elsewhere_count = 0;
    for (const std::vector<std::string>& entries : cases) {
        std::string registry;
        std::string expected_err;
        for (const std::string& entry : entries) {
            registry += entry + "\n";
            expected_err += line(sending + entry);
            in_runtime_dir_count += entry == runtime_entry ? 1 : 0;
            in_elsewhere_count += entry == elsewhere_entry ? 1 : 0;
            in_working_dir_count += entry[0] != '/' ? 1 : 0;
        }
        SCOPED_TRACE(registry);
        write_file(registry_, registry);
        RunOptions options = options_for(R"({"n":1})");
        options.cwd = working_;

        const RunResult result = run_program(VANTU_HOOK_HANDLER, options);

        const std::string count = std::to_string(entries.size());
        EXPECT_EQ(result.err, expected_err + line("done, delivered to " + count + "/" + count + " socket(s)"));
        EXPECT_EQ(read_file_text(registry_), registry);
        EXPECT_EQ(in_runtime_dir.wait_for_messages(in_runtime_dir_count).size(), in_runtime_dir_count);
        EXPECT_EQ(in_working_dir.wait_for_messages(in_working_dir_count).size(), in_working_dir_count);
        EXPECT_EQ(in_elsewhere.wait_for_messages(in_elsewhere_count).size(), in_elsewhere_count);
    }
}

// With one descriptor to spare beside its standard streams and the runtime
// directory's, a status-line run still delivers, and the user's command
// still runs in the directory the run started in.
TEST_F(WorkingDirectory, StatusLineRunAtItsDescriptorLimitDeliversAndTheCommandRunsWhereItStarted) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own checks need descriptors beyond this limit";
#endif
    // The run gets only its standard streams, whatever this process holds.
    ASSERT_EQ(::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC), 0);
    SocketListener app(socket_path("app.sock"));
    write_file(registry_, app.path() + "\n");
    const std::string data_dir = root_ / "data";
    make_dir(data_dir);
    write_file(data_dir + "/settings.json", R"({"originalStatusLine":"pwd"})");
    RunOptions options = options_for(R"({"session_id":"abc","model":{"id":"m-1"}})");
    options.args = {"statusline"};
    options.env.push_back("VANTU_DATA_DIR=" + data_dir);
    options.cwd = working_;
    options.limits = {{RLIMIT_NOFILE, 5}};
    const std::string event =
        R"({"hook_event_name":"StatusLine","session_id":"abc","model":"m-1","context_window_size":200000})";

    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, line("sending " + std::to_string(event.size() + 1) + " bytes to " + app.path()));
    EXPECT_EQ(result.out, working_ + "\n");
    EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{event + "\n"});
}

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
