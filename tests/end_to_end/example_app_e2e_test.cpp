// The example application in examples/, run as its author would run it,
// against real hook runs and real vantu-cli requests: every message a run
// counts as delivered is printed exactly once, across a restart and across
// a stop with messages still queued.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// Connects to the socket at `path`, writes `bytes` and closes: as a run that
// gave up partway through an event leaves it. Whether all went out.
bool send_and_close(const std::string& path, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    for (std::size_t at = 0; sent && at < bytes.size();) {
        const ssize_t put = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        sent = put > 0 || (put < 0 && errno == EINTR);
        at += put > 0 ? static_cast<std::size_t>(put) : 0;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return sent;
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

    std::vector<std::string> app_env() const {
        std::vector<std::string> env = base_env(root_.path(), root_.path());
        env.push_back("PYTHONDONTWRITEBYTECODE=1");  // nothing written outside the test's directories
        return env;
    }

    // The example started as its author would, and seen to be listening.
    std::unique_ptr<LiveChild> start_app() {
        auto app = std::make_unique<LiveChild>(VANTU_EXAMPLE_APP, std::vector<std::string>{}, app_env());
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

namespace {

// A run that gives up partway through an event leaves the application a
// prefix and counts the event as not delivered: the example drops what the
// stream ended early or cut after a newline inside, and handles the whole
// events beside them, one of them marked to be ignored.
TEST_F(ExampleApp, DropsAMessageCutOffAndHandlesTheWholeOnesBesideIt) {
    auto app = start_app();
    const std::string event = sample("user-prompt-submit.json");  // pretty-printed
    const std::string payload = payload_for(event.substr(1, event.size() - 2));
    const std::string cuts[] = {payload, payload.substr(0, payload.find('\n') + 1)};
    for (const std::string& cut : cuts) {
        ASSERT_TRUE(send_and_close(hook_socket(*app), cut));
    }
    hook("whole");
    RunOptions marked = options_for("{\"hook_event_name\":\"Stop\",\"run\":\"marked\"}");
    marked.env.push_back("VANTU_IGNORE=1");
    EXPECT_EQ(delivered_to(run_program(VANTU_HOOK_HANDLER, marked)), 1);
    const std::string ignored =
        "ignored hook event: {\"vantu_ignore\":true,\"claude_pid\":" + std::to_string(getpid()) +
        ",\"hook_event_name\":\"Stop\",\"run\":\"marked\"}";
    ASSERT_TRUE(app->wait_for([&] { return app->out().find(ignored + "\n") != std::string::npos; })) << app->out();
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    const std::string printed = stopped(app);

    EXPECT_EQ(delivered_["whole"], 1);
    EXPECT_EQ(occurrences(printed, shown_event("whole")), 1u) << printed;
    EXPECT_EQ(occurrences(printed, ignored), 1u) << printed;
    for (const std::string& cut : cuts) {
        EXPECT_EQ(occurrences(printed, "dropped a hook message cut off after " + std::to_string(cut.size()) + " bytes"),
                  1u)
            << printed;
    }
    // Nothing else was taken for an event.
    std::size_t events = 0;
    for (const std::string& line : split_lines(printed)) {
        events += line.find("hook event: ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(events, 2u) << printed;
}

// Hook runs prune the registry lines of an application that was killed, not
// its socket files. At start the example removes those of its own: sockets
// by its own name that refuse connections; not a live one, nor anything by
// another name or that is not a socket.
TEST_F(ExampleApp, AtStartRemovesItsOwnDeadSocketFilesAndLeavesTheRest) {
    const std::string dead = socket_path("app-1001.sock");
    const std::string also_dead = socket_path("app-1002.sock");
    const std::string others_dead = socket_path("watch-1003.sock");
    const std::string near_name_dead = socket_path("app-1004.sock.old");
    const std::string not_a_socket = socket_path("app-1005.sock");
    const std::string live_path = socket_path("app-1006.sock");
    for (const std::string& path : {dead, also_dead, others_dead, near_name_dead}) {
        BoundSocket left(path);  // closed at once, as by a kill: the file stays
    }
    write_file(not_a_socket, "not a socket\n", 0600);
    SocketListener live(live_path);
    ASSERT_TRUE(refuses_connections(dead));

    auto app = start_app();
    for (const std::string& path : {dead, also_dead}) {
        EXPECT_FALSE(path_exists(path)) << path;
        EXPECT_EQ(occurrences(app->out(), "removed " + path + ", left by a start that was killed"), 1u) << app->out();
    }
    for (const std::string& path : {others_dead, near_name_dead, not_a_socket, live_path}) {
        EXPECT_TRUE(path_exists(path)) << path;
    }
    EXPECT_EQ(read_file_text(not_a_socket), "not a socket\n");
    EXPECT_TRUE(send_and_close(live_path, "{}\n"));
    // Still listening: after the example's probe, which carried nothing, it
    // takes a message.
    EXPECT_EQ(live.wait_for_messages(2), (std::vector<std::string>{"", "{}\n"}));
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    (void)stopped(app);
    for (const std::string& path : {others_dead, near_name_dead, not_a_socket}) {
        ::unlink(path.c_str());
    }
}

// A runtime directory or registry that hook runs would refuse: the example
// does not start, says why, and leaves it as it found it.
TEST_F(ExampleApp, RefusesARuntimeDirectoryOrRegistryThatIsNotPrivateAndLeavesItAlone) {
    const std::string elsewhere = root_ / "elsewhere";
    make_dir(elsewhere, 0700);
    struct Case {
        const char* name;
        std::function<void()> set_up;
        std::string path;
        std::string reason;  // "group " is followed by the file's group
    };
    const Case cases[] = {
        {"directory writable by others", [&] { ASSERT_EQ(::chmod(runtime_dir_.c_str(), 0777), 0); }, runtime_dir_,
         "writable by other users"},
        {"directory writable by its group", [&] { ASSERT_EQ(::chmod(runtime_dir_.c_str(), 0730), 0); }, runtime_dir_,
         "writable by group "},
        {"directory a symbolic link",
         [&] {
             ASSERT_EQ(::rmdir(runtime_dir_.c_str()), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), runtime_dir_.c_str()), 0);
         },
         runtime_dir_, "a symbolic link"},
        {"registry writable by its group", [&] { write_file(registry_, "/gone.sock\n", 0620); }, registry_,
         "writable by group "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set_up();
        struct stat before {};
        ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
        const std::string reason = c.reason.ends_with("group ") ? c.reason + std::to_string(before.st_gid) : c.reason;
        LiveChild app(VANTU_EXAMPLE_APP, {}, app_env());
        EXPECT_EQ(app.wait_exit(), 1);
        EXPECT_EQ(app.out(), "");
        EXPECT_EQ(app.err(), "not started: " + c.path + " is not private (" + reason +
                                 "); it is left as it is: have it removed, or use another TMPDIR\n");
        struct stat after {};
        ASSERT_EQ(::lstat(c.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(list_dir(elsewhere), std::vector<std::string>{});
        if (c.path == registry_) {
            EXPECT_EQ(read_file_text(registry_), "/gone.sock\n");
        }
        // As it was, for the next case.
        ::unlink(registry_.c_str());
        if (::unlink(runtime_dir_.c_str()) != 0) {
            ASSERT_EQ(::chmod(runtime_dir_.c_str(), 0700), 0);
            EXPECT_EQ(list_dir(runtime_dir_), std::vector<std::string>{});
        } else {
            make_dir(runtime_dir_, 0700);
        }
    }
}

}  // namespace
