// A test of hook runs against a runtime directory of the test's own: each
// run sees a private /tmp, so the debug log it writes stays the test's.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "harness.hpp"

namespace vantu::test {

class HookRunFixture : public testing::Test {
protected:
    HookRunFixture()
        : runtime_dir_(root_ / ("vantu-" + std::to_string(getuid()))),
          registry_(runtime_dir_ + "/active-hook-sockets"),
          private_tmp_(root_ / "private-tmp") {
        make_dir(runtime_dir_, 0700);
        make_dir(private_tmp_, 01777);
    }

    void SetUp() override { VANTU_SKIP_WITHOUT_PRIVATE_TMP(); }

    RunOptions options_for(std::string input) const {
        RunOptions options;
        options.env = base_env(root_.path(), root_.path());
        options.input = std::move(input);
        options.private_tmp = private_tmp_;
        return options;
    }
    RunResult run(std::string input) const { return run_program(VANTU_HOOK_HANDLER, options_for(std::move(input))); }

    std::string socket_path(const std::string& name) const { return runtime_dir_ + "/" + name; }
    // The event as delivered: this test process is the run's parent.
    static std::string payload_for(const std::string& event_rest) {
        return "{\"claude_pid\":" + std::to_string(getpid()) + "," + event_rest;
    }
    static std::string line(const std::string& text) { return "vantu-hook-handler: " + text + "\n"; }

    TempDir root_;
    std::string runtime_dir_;
    std::string registry_;
    std::string private_tmp_;
};

}  // namespace vantu::test
