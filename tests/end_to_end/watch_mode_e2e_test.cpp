// `vantu-hook-handler watch` run beside real hook runs: what it shows, how it
// registers and unregisters, and what it refuses.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "hook_run_fixture.hpp"
#include "live_child.hpp"

namespace {

using namespace vantu::test;

std::string decimal(long long value) { return std::to_string(value); }

// "2026-12-15 21:03:07.412 ": the time stamp in front of each message.
const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
constexpr std::size_t stamp_size = 24;

// What watch prints for a message: JSON-style escapes for newlines.
std::string escaped(const std::string& message) {
    std::string shown;
    for (const char c : message) {
        shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return shown;
}

class WatchMode : public HookRunFixture {
protected:
    // Refusals need no private /tmp; the tests that run hooks skip without one.
    void SetUp() override {}

    std::vector<std::string> env() const { return base_env(root_.path(), root_.path()); }

    // A watch started and seen to have registered its socket.
    std::unique_ptr<LiveChild> start_watch(const std::vector<std::string>& args) {
        auto watch = std::make_unique<LiveChild>(VANTU_HOOK_HANDLER, args, env());
        const std::string socket = watch_socket(*watch);
        // Registered, and its first line, which follows, printed.
        const bool registered = watch->wait_for([&] {
            const auto text = read_file_text(registry_);
            return text && text->find(socket + "\n") != std::string::npos &&
                   watch->err().find('\n') != std::string::npos;
        });
        EXPECT_TRUE(registered) << watch->err();
        return watch;
    }

    std::string watch_socket(const LiveChild& watch) const {
        return runtime_dir_ + "/watch-" + decimal(watch.pid()) + ".sock";
    }
    std::string watching_line(const LiveChild& watch) const {
        return line("watching " + watch_socket(watch) + " (registered in " + registry_ +
                    "); every hook event is shown as it arrives; stop with Ctrl-C");
    }
    std::string stopped_line(const LiveChild& watch) const {
        return line("stopped; removed " + watch_socket(watch) + ", which the next hook event prunes from the registry");
    }
    static std::string sending(const std::string& payload, const std::string& path) {
        return line("sending " + decimal(static_cast<long long>(payload.size()) + 1) + " bytes to " + path);
    }
};

TEST_F(WatchMode, ShowsEachDeliveredEventOnOneLineAndOnceStoppedIsPrunedByTheNextHookRun) {
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    const auto watch = start_watch({"watch"});
    const std::string socket = watch_socket(*watch);
    EXPECT_EQ(watch->err(), watching_line(*watch));

    const std::string event = sample("user-prompt-submit.json");  // pretty-printed, ends in a newline
    const std::string payload = payload_for(event.substr(1, event.size() - 2));
    const RunResult first = run(event);
    EXPECT_EQ(first.err, sending(payload, socket) + line("done, delivered to 1/1 socket(s)"));
    // Shown as it comes: before the next event is sent.
    ASSERT_TRUE(watch->wait_for([&] { return !watch->out().empty() && watch->out().back() == '\n'; }));
    ASSERT_GT(watch->out().size(), stamp_size);
    EXPECT_TRUE(std::regex_match(watch->out().substr(0, stamp_size), stamp)) << watch->out();
    EXPECT_EQ(watch->out().substr(stamp_size), escaped(payload) + "\n");

    const RunResult second = run("{}");
    EXPECT_EQ(second.exit_code, 0);
    ASSERT_TRUE(watch->wait_for([&] { return split_lines(watch->out()).size() == 2; }));
    EXPECT_EQ(split_lines(watch->out())[1].substr(stamp_size), "{\"claude_pid\":" + decimal(getpid()) + "}");

    ASSERT_EQ(::kill(watch->pid(), SIGTERM), 0);
    EXPECT_EQ(watch->wait_exit(), 0);
    EXPECT_EQ(watch->err(), watching_line(*watch) + stopped_line(*watch));
    EXPECT_FALSE(path_exists(socket));
    EXPECT_EQ(read_file_text(registry_), "\n" + socket + "\n");  // left for the next hook run

    const RunResult after = run("{}");
    EXPECT_EQ(after.err, line("could not connect to " + socket + ": No such file or directory (os error 2) (skipping)") +
                             line("registry now empty, removed file") + line("done, delivered to 0/1 socket(s)"));
    EXPECT_FALSE(path_exists(registry_));
}

TEST_F(WatchMode, RawShowsTheBytesAsReceivedAndCtrlCStopsIt) {
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    const auto watch = start_watch({"watch", "--raw"});
    const std::string event = sample("pre-tool-use.json");
    const std::string payload = payload_for(event.substr(1, event.size() - 2));

    EXPECT_EQ(run(event).exit_code, 0);
    ASSERT_TRUE(watch->wait_for([&] { return watch->out().size() >= payload.size() + 1; }));
    EXPECT_EQ(watch->out(), payload + "\n");

    ASSERT_EQ(::kill(watch->pid(), SIGINT), 0);
    EXPECT_EQ(watch->wait_exit(), 0);
    EXPECT_EQ(watch->err(), watching_line(*watch) + stopped_line(*watch));
    EXPECT_FALSE(path_exists(watch_socket(*watch)));
}

// An application's last line without its newline must neither swallow the
// watch's line nor be swallowed: both keep receiving.
TEST_F(WatchMode, RegistersOnALineOfItsOwnBesideTheApplication) {
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    SocketListener app(runtime_dir_ + "/app.sock");
    write_file(registry_, app.path());
    const auto watch = start_watch({"watch"});

    const RunResult hook = run("{\"a\":1}");
    EXPECT_EQ(split_lines(hook.err).back(), "vantu-hook-handler: done, delivered to 2/2 socket(s)");
    EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{payload_for("\"a\":1}") + "\n"});
    ASSERT_TRUE(watch->wait_for([&] { return !watch->out().empty() && watch->out().back() == '\n'; }));
    EXPECT_NE(watch->out().find(payload_for("\"a\":1}") + "\n"), std::string::npos) << watch->out();

    ASSERT_EQ(::kill(watch->pid(), SIGTERM), 0);
    EXPECT_EQ(watch->wait_exit(), 0);
    EXPECT_EQ(read_file_text(registry_), app.path() + "\n" + watch_socket(*watch) + "\n");
}

// Nothing is bound or registered when watch refuses to start.
TEST_F(WatchMode, RefusesADirectoryThatIsNotPrivateOrMissingAndUnknownWords) {
    struct Case {
        const char* name;
        unsigned dir_mode;  // 0: no runtime directory
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"writable by others", 0777, {"watch"},
         line("runtime directory " + runtime_dir_ + " is not private (writable by other users), nothing watched")},
        {"missing", 0, {"watch"},
         line("runtime directory " + runtime_dir_ +
              " cannot be used (No such file or directory (os error 2)), nothing watched; the desktop application "
              "creates it")},
        {"unknown word", 0700, {"watch", "--rwa"}, line("watch takes only --raw, not --rwa (see --help)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::rmdir(runtime_dir_.c_str());
        if (c.dir_mode != 0) {
            make_dir(runtime_dir_);
            ASSERT_EQ(::chmod(runtime_dir_.c_str(), c.dir_mode), 0);
        }
        LiveChild watch(VANTU_HOOK_HANDLER, c.args, env());
        EXPECT_EQ(watch.wait_exit(), 1);
        EXPECT_EQ(watch.out(), "");
        EXPECT_EQ(watch.err(), c.err);
        if (c.dir_mode != 0) {
            EXPECT_EQ(list_dir(runtime_dir_), std::vector<std::string>{});
        }
    }
}

}  // namespace
