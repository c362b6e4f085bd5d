// The example application in examples/, run as its author would run it,
// against real hook runs and real vantu-cli requests: every message a run
// counts as delivered is printed exactly once, across a restart and across
// a stop with messages still queued.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "hook_run_fixture.hpp"
#include "live_child.hpp"

namespace {

using namespace vantu::test;

// python3 as the example's first line finds it, on the test's PATH.
std::string python3_on_path() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/python3").c_str(), X_OK) == 0) {
            return dir + "/python3";
        }
        start = end + 1;
    }
    return {};
}

bool tools_required() {
    const char* value = std::getenv("VANTU_REQUIRE_TOOLS");
    return value != nullptr && std::string(value) == "1";
}

// How many sockets a hook run's summary line says it delivered to; -1 when
// there is none.
int delivered_to(const RunResult& run) {
    const std::string marker = "done, delivered to ";
    const std::size_t at = run.err.rfind(marker);
    return at == std::string::npos ? -1 : std::atoi(run.err.c_str() + at + marker.size());
}

std::size_t occurrences(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (const std::string& shown : split_lines(text)) {
        count += shown == line ? 1 : 0;
    }
    return count;
}

class ExampleApp : public HookRunFixture {
protected:
    void SetUp() override {
        VANTU_SKIP_WITHOUT_PRIVATE_TMP();
        if (python3_on_path().empty()) {
            if (tools_required()) {
                FAIL() << "python3 is not installed (apt-get install python3)";
            }
            GTEST_SKIP() << "python3 is not installed (apt-get install python3)";
        }
    }

    // The example started as its author would, and seen to be listening.
    std::unique_ptr<LiveChild> start_app() {
        std::vector<std::string> env = base_env(root_.path(), root_.path());
        env.push_back("PYTHONDONTWRITEBYTECODE=1");  // nothing written outside the test's directories
        auto app = std::make_unique<LiveChild>(VANTU_EXAMPLE_APP, std::vector<std::string>{}, env);
        EXPECT_TRUE(app->wait_for([&] { return app->out().find("stop with Ctrl-C\n") != std::string::npos; }))
            << app->out() << app->err();
        return app;
    }

    std::string hook_socket(const LiveChild& app) const {
        return runtime_dir_ + "/app-" + std::to_string(app.pid()) + ".sock";
    }
    std::string command_socket() const { return runtime_dir_ + "/cli-prod.sock"; }

    // Waits for the application to end after a stop signal; what it printed.
    std::string stopped(std::unique_ptr<LiveChild>& app) {
        EXPECT_EQ(app->wait_exit(), 0) << app->err();
        EXPECT_EQ(app->err(), "");
        EXPECT_FALSE(path_exists(hook_socket(*app)));
        EXPECT_FALSE(path_exists(command_socket()));
        const std::string out = app->out();
        const std::vector<std::string> lines = split_lines(out);
        EXPECT_EQ(lines.empty() ? std::string() : lines.back(),
                  "stopped; removed " + hook_socket(*app) + " and " + command_socket());
        app.reset();
        return out;
    }

    // A hook run of a Stop event named `name`; records how many sockets it
    // was delivered to.
    void hook(const std::string& name) {
        const RunResult result = run("{\"hook_event_name\":\"Stop\",\"run\":\"" + name + "\"}");
        EXPECT_EQ(result.exit_code, 0);
        const std::lock_guard lock(mutex_);
        delivered_[name] = delivered_to(result);
    }
    static std::string shown_event(const std::string& name) {
        return "hook event: " + payload_for("\"hook_event_name\":\"Stop\",\"run\":\"" + name + "\"}");
    }

    // A vantu-cli request for a new directory named `name`: the request line
    // the application should show.
    std::string request(const std::string& name) {
        make_dir(root_ / name);
        RunOptions options;
        options.args = {root_ / name, "-p", "claude"};
        options.env = base_env(root_.path(), root_.path());
        const RunResult result = run_program(VANTU_CLI, options);
        // Taken by the application: nothing printed, nothing launched.
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        return "new-session request: {\"action\":\"new_session\",\"path\":\"" + (root_ / name) +
               "\",\"provider\":\"claude\"}";
    }

    std::mutex mutex_;
    std::map<std::string, int> delivered_;
};

TEST_F(ExampleApp, PrintsEveryDeliveredEventAndRequestOnceAcrossARestartAndAStopWithMessagesQueued) {
    // The example makes the runtime directory itself, private.
    ASSERT_EQ(::rmdir(runtime_dir_.c_str()), 0);
    auto app = start_app();
    struct stat status {};
    ASSERT_EQ(::lstat(runtime_dir_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(read_file_text(registry_), "\n" + hook_socket(*app) + "\n");
    std::vector<std::string> requests;

    // Running: an event, a pretty-printed one, and a request.
    hook("first");
    const std::string event = sample("user-prompt-submit.json");
    const RunResult pretty = run(event);
    EXPECT_EQ(delivered_to(pretty), 1) << pretty.err;
    requests.push_back(request("one"));

    // Stopped (SIGSTOP) so that nothing is accepted: runs and a request
    // that only the listeners' queues took. vantu-cli counts its request
    // as taken once written, and gives up waiting for an answer after 5 s.
    ASSERT_EQ(::kill(app->pid(), SIGSTOP), 0);
    for (const char* name : {"queued-1", "queued-2", "queued-3"}) {
        hook(name);
    }
    requests.push_back(request("queued"));
    // Asked to stop while still stopped: it must read all of them first.
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(app->pid(), SIGCONT), 0);
    std::string printed = stopped(app);
    // Shown on one line, its newlines as \n.
    std::string pretty_line = payload_for(event.substr(1, event.size() - 2));
    for (std::size_t at = 0; (at = pretty_line.find('\n', at)) != std::string::npos; at += 2) {
        pretty_line.replace(at, 1, "\\n");
    }
    EXPECT_EQ(occurrences(printed, "hook event: " + pretty_line), 1u) << printed;

    // Hook runs go on while it is started again: each message a run
    // delivered is shown once, by whichever instance took it.
    std::atomic<bool> done{false};
    std::thread load([&] {
        for (int i = 0; !done || i < 3; ++i) {
            hook("during-restart-" + std::to_string(i));
        }
    });
    app = start_app();
    EXPECT_TRUE(wait_until([&] {
        const std::lock_guard lock(mutex_);
        return std::any_of(delivered_.begin(), delivered_.end(),
                           [](const auto& run) { return run.first.starts_with("during") && run.second == 1; });
    })) << "no run reached the restarted application";
    done = true;
    load.join();
    // Its line alone is live now: the first instance's is pruned.
    hook("after-restart");
    std::vector<std::string> registered;
    for (const std::string& line : split_lines(read_file_text(registry_).value_or(""))) {
        if (!line.empty()) {
            registered.push_back(line);
        }
    }
    EXPECT_EQ(registered, std::vector<std::string>{hook_socket(*app)});
    requests.push_back(request("two"));
    ASSERT_EQ(::kill(app->pid(), SIGINT), 0);
    printed += stopped(app);

    for (const auto& [name, count] : delivered_) {
        SCOPED_TRACE(name);
        ASSERT_GE(count, 0);
        EXPECT_EQ(occurrences(printed, shown_event(name)), static_cast<std::size_t>(count));
    }
    for (const char* name : {"first", "queued-1", "queued-2", "queued-3", "after-restart"}) {
        EXPECT_EQ(delivered_[name], 1) << name;
    }
    for (const std::string& line : requests) {
        EXPECT_EQ(occurrences(printed, line), 1u) << line << "\n" << printed;
    }
}

}  // namespace
