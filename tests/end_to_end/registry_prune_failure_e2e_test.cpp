// A prune that cannot make the temporary file its kept text goes into: the
// run reports it, and leaves the registry as it was and no file of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.hpp"
#include "hook_run_fixture.hpp"
#include "required_tools.hpp"

namespace {

using namespace vantu::test;
using Words = std::vector<std::string>;

class RegistryPruneFailure : public HookRunFixture {};

// strace makes the kernel refuse the temporary file its mode, the last step
// of making it, once the file holds the kept text.
TEST_F(RegistryPruneFailure, TemporaryFileThatCannotBeMadeLeavesTheRegistryAsItWas) {
    VANTU_NEED_STRACE("to make the kernel refuse the temporary file its mode");
    SocketListener live(socket_path("live.sock"));
    const std::string dead = socket_path("dead.sock");
    const std::string registry = live.path() + "\n\n  " + dead + "\n";
    write_file(registry_, registry, 0600);
    RunOptions options = options_for(R"({"a":1})");
    options.args = {"-qq", "-o", "/dev/null", "-e", "trace=fchmod", "-e", "inject=fchmod:error=EIO",
                    VANTU_HOOK_HANDLER};
    // A sanitized build's leak check cannot work under strace.
    options.env.push_back("ASAN_OPTIONS=detect_leaks=0");

    const RunResult result = run_program(strace_program, options);

    // The run's parent is strace.
    const std::string payload = "{\"claude_pid\":" + std::to_string(result.pid) + ",\"a\":1}";
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, line("sending " + std::to_string(payload.size() + 1) + " bytes to " + live.path()) +
                              line("could not connect to " + dead + ": No such file or directory (os error 2) (skipping)") +
                              line("failed to update registry: Input/output error (os error 5)") +
                              line("done, delivered to 1/2 socket(s)"));
    EXPECT_EQ(read_file_text(registry_), registry);
    // Nothing of the run's is left; the lock file may stay, it is no
    // temporary file.
    Words left = list_dir(runtime_dir_);
    left.erase(std::remove(left.begin(), left.end(), "active-hook-sockets.lock"), left.end());
    EXPECT_EQ(left, (Words{"active-hook-sockets", "live.sock"}));
    EXPECT_EQ(live.wait_for_messages(1), Words{payload + "\n"});
}

}  // namespace
