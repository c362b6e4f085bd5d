// Another local user (uid 65534) attacking both programs through what they
// share with everyone: a runtime directory planted in a common temporary
// directory, registries and settings that are not plain files, a command
// socket whose queue is kept full, relative TMPDIR, TMP and HOME that would
// let a cloned repository decide, and a debug log linked to a file of the
// victim's. Each attack must fail without costing the victim the run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace vantu::test;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

constexpr unsigned attacker = 65534;
const std::string launching = "Vantu is not running. Launching...\n";
const std::string not_found = "Could not find Vantu. Is it installed?\n";
const std::string fallback = "vantu-hook-handler: registry empty or absent, falling back to legacy hooks.sock\n";

std::string uid_text() { return std::to_string(::getuid()); }
std::string line(const std::string& text) { return "vantu-hook-handler: " + text + "\n"; }
std::string not_private(const std::string& dir, const std::string& reason) {
    return line("runtime directory " + dir + " is not private (" + reason + "), nothing sent");
}
std::string quoted_json(const std::string& text) { return "\"" + text + "\""; }
std::string request(const std::string& path) {
    return "{\"action\":\"new_session\",\"path\":" + quoted_json(path) + "}\n";
}

// Hands a file (a link itself, not its target) to the attacker.
void give_to_attacker(const std::string& path) {
    if (::lchown(path.c_str(), attacker, attacker) != 0) {
        throw std::runtime_error("lchown " + path);
    }
}

void give_group_to_attacker(const std::string& path) {
    if (::lchown(path.c_str(), static_cast<uid_t>(-1), attacker) != 0) {
        throw std::runtime_error("lchown " + path);
    }
}

void set_mode(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("chmod " + path);
    }
}

void make_link(const std::string& target, const std::string& at) {
    if (::symlink(target.c_str(), at.c_str()) != 0) {
        throw std::runtime_error("symlink " + at);
    }
}

std::optional<struct stat> lstat_of(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

std::string timeout_program() {
    for (const char* path : {"/usr/bin/timeout", "/bin/timeout"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// A run of a program under peak-rss, with its wall time.
struct Measured {
    RunResult result;
    std::chrono::milliseconds elapsed{};
    long peak_kib = -1;
};

// A run that takes longer than this is taken to hang: a generous bound, as a
// loaded machine or an instrumented build may be slow, not an expectation.
constexpr auto hang_bound = 30s;

// Runs `program` with `options` as peak-rss's grandchild under timeout(1),
// so a run that hangs is ended after hang_bound and shows as a failure.
Measured run_bounded(const std::string& program, RunOptions options, const std::string& rss_file) {
    // Reached through an inherited descriptor: a private /tmp may hide the
    // build tree.
    const int fd = ::open(program.c_str(), O_PATH);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + program);
    }
    Words args = {rss_file, timeout_program(), "-s", "KILL", std::to_string(hang_bound.count()),
                  "/proc/self/fd/" + std::to_string(fd)};
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = std::move(args);
    options.timeout_seconds = static_cast<int>(2 * hang_bound.count());
    const auto start = std::chrono::steady_clock::now();
    Measured measured;
    measured.result = run_program(VANTU_PEAK_RSS, options);
    measured.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::close(fd);
    if (const auto text = read_file_text(rss_file); text && !text->empty()) {
        measured.peak_kib = std::stol(*text);
    }
    ::unlink(rss_file.c_str());
    return measured;
}

void expect_quick_and_small(const Measured& run, const std::string& name) {
    EXPECT_EQ(run.result.exit_code, 0) << name << ": killed after its time ran out, or failed";
    EXPECT_LT(run.elapsed, hang_bound) << name;
    ::testing::Test::RecordProperty(name + "_ms", std::to_string(run.elapsed.count()));
    ::testing::Test::RecordProperty(name + "_peak_kib", std::to_string(run.peak_kib));
#ifndef VANTU_SANITIZED_BUILD
    EXPECT_GT(run.peak_kib, 0) << name;
    EXPECT_LT(run.peak_kib, 64 * 1024) << name;
#endif
}

class Security : public testing::Test {
protected:
    Security()
        : base_(std::filesystem::canonical(root_.path()).string()),
          private_tmp_(base_ + "/private-tmp"),
          victim_(base_ + "/victim"),
          home_(base_ + "/home"),
          record_(base_ + "/record"),
          // Below home, as the application keeps it (see runs_see_root_as_root).
          data_dir_(base_ + "/home/data") {
        make_dir(private_tmp_);
        set_mode(private_tmp_, 01777);
        make_dir(victim_, 0700);
        make_dir(home_);
        make_dir(record_);
        make_dir(data_dir_);
    }

    static std::string runtime_dir_in(const std::string& base) { return base + "/vantu-" + uid_text(); }

    // A fresh directory to serve as TMPDIR for one case.
    std::string case_base(const std::string& name) {
        const std::string path = base_ + "/" + name;
        make_dir(path);
        return path;
    }

    std::vector<std::string> env_with(const std::string& tmpdir) const { return base_env(home_, tmpdir); }

    // The hook forwarder, with the fixed debug log path inside the test.
    RunResult hook(const std::string& input, std::vector<std::string> env, Words args = {},
                   const std::string& cwd = {}) const {
        RunOptions options;
        options.args = std::move(args);
        options.env = std::move(env);
        options.input = input;
        options.cwd = cwd.empty() ? base_ : cwd;
        options.private_tmp = private_tmp_;
        return run_program(VANTU_HOOK_HANDLER, options);
    }

    RunResult cli(Words args, std::vector<std::string> env, const std::string& cwd, bool private_tmp = false) const {
        RunOptions options;
        options.args = std::move(args);
        options.env = std::move(env);
        options.cwd = cwd;
        options.timeout_seconds = 30;
        if (private_tmp) {
            options.private_tmp = private_tmp_;
        }
        return run_program(VANTU_CLI, options);
    }

    // A stand-in application executable that records how it was started.
    void install_app(const std::string& at) const {
        std::filesystem::create_directories(std::filesystem::path(at).parent_path());
        write_file(at,
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$0\" \"$@\" > '" + record_ + "/args'\n"
                   "echo 'app started'\n",
                   0755);
    }
    std::string home_app() const { return home_ + "/.local/bin/vantu"; }
    std::optional<Words> recorded_args() const {
        const auto text = read_file_text(record_ + "/args");
        return text ? std::optional<Words>(split_lines(*text)) : std::nullopt;
    }

    std::string debug_log() const { return read_file_text(private_tmp_ + "/vantu-hook-debug.log").value_or(""); }

    TempDir root_;
    std::string base_;
    std::string private_tmp_;
    std::string victim_;
    std::string home_;
    std::string record_;
    std::string data_dir_;
};

// Everything here plants files as another user, or acts on the victim's
// files as root would: as root, or as a normal user among the other users
// of a user namespace.
class SecurityAsRoot : public Security {
protected:
    void SetUp() override {
        VANTU_SKIP_WITHOUT_OTHER_USERS();
        VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    }
};

// How the attacker prepares the runtime directory path; the reason the
// programs give for refusing it, empty when it is fine after all.
struct PlantedDir {
    const char* name;
    std::function<void(const std::string& path, const std::string& elsewhere)> plant;
    std::string reason;
};

std::vector<PlantedDir> planted_dirs() {
    return {
        {"owned by the attacker",
         [](const std::string& path, const std::string&) {
             make_dir(path, 0700);
             give_to_attacker(path);
         },
         "owned by uid 65534"},
        {"root's but world-writable",
         [](const std::string& path, const std::string&) {
             make_dir(path);
             set_mode(path, 0777);
         },
         "writable by other users"},
        {"root's, world-writable and sticky",
         [](const std::string& path, const std::string&) {
             make_dir(path);
             set_mode(path, 01777);
         },
         "writable by other users"},
        // The target is private; the link is what could be swapped.
        {"a link to a private directory",
         [](const std::string& path, const std::string& elsewhere) {
             make_dir(elsewhere, 0700);
             make_link(elsewhere, path);
             give_to_attacker(path);
         },
         "not a directory"},
        // Any member of a shared group could swap what is inside.
        {"group-writable by a shared group",
         [](const std::string& path, const std::string&) {
             make_dir(path);
             give_group_to_attacker(path);
             set_mode(path, 02775);
         },
         "writable by group " + std::to_string(attacker)},
        // Group write is what a user-private-group umask gives, and
        // another user may have been added to that group.
        {"group-writable, the user's own group",
         [](const std::string& path, const std::string&) {
             make_dir(path);
             set_mode(path, 0775);
         },
         "writable by group " + std::to_string(::getgid())},
        {"the user's own, private",
         [](const std::string& path, const std::string&) {
             make_dir(path);
             set_mode(path, 0700);
         },
         ""},
    };
}

TEST_F(SecurityAsRoot, PlantedRuntimeDirectoryGetsNothingOfTheVictims) {
    // The attacker's registry is a link to a file of the victim's that lists
    // a live socket of the victim's and a dead one, so that forwarding would
    // send there and pruning would copy the file into the attacker's
    // directory.
    const std::string secret = victim_ + "/secret";
    std::size_t index = 0;
    for (const PlantedDir& planted : planted_dirs()) {
        SCOPED_TRACE(planted.name);
        const std::string tmpdir = case_base("case-" + std::to_string(index));
        const std::string dir = runtime_dir_in(tmpdir);
        SocketListener app(victim_ + "/app-" + std::to_string(index++) + ".sock");
        planted.plant(dir, tmpdir + "/elsewhere");
        const std::string secret_text = app.path() + "\n" + victim_ + "/dead.sock\n";
        write_file(secret, secret_text, 0600);
        const std::string registry = dir + "/active-hook-sockets";
        if (planted.reason.empty()) {
            write_file(registry, app.path() + "\n");
        } else {
            make_link(secret, registry);
            give_to_attacker(registry);
        }
        const Words listing = list_dir(dir);
        const std::string event = R"({"case":")" + std::string(planted.name) + R"("})";

        const RunResult result = hook(event, env_with(tmpdir));

        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "");
        // The record is the user's own and is kept either way.
        EXPECT_NE(debug_log().find(event + "\n\n"), std::string::npos);
        if (planted.reason.empty()) {
            EXPECT_EQ(app.wait_for_messages(1).size(), 1u);
            const Words lines = split_lines(result.err);
            ASSERT_FALSE(lines.empty()) << "nothing on standard error";
            EXPECT_EQ(lines.back(), "vantu-hook-handler: done, delivered to 1/1 socket(s)");
            continue;
        }
        EXPECT_EQ(result.err, not_private(dir, planted.reason));
        EXPECT_EQ(app.wait_for_messages(1, 500ms), Words{});
        EXPECT_EQ(list_dir(dir), listing);
        const auto registry_status = lstat_of(registry);
        ASSERT_TRUE(registry_status);
        EXPECT_TRUE(S_ISLNK(registry_status->st_mode)) << "the registry link was replaced";
        EXPECT_EQ(read_file_text(secret), secret_text);
    }
}

TEST_F(SecurityAsRoot, PlantedRuntimeDirectoryStillLeavesTheStatusLineToTheUser) {
    const std::string tmpdir = case_base("case");
    const std::string dir = runtime_dir_in(tmpdir);
    SocketListener app(victim_ + "/app.sock");
    make_dir(dir, 0700);
    give_to_attacker(dir);
    make_link(victim_ + "/secret", dir + "/active-hook-sockets");
    give_to_attacker(dir + "/active-hook-sockets");
    write_file(victim_ + "/secret", app.path() + "\n", 0600);
    write_file(data_dir_ + "/settings.json", R"({"originalStatusLine":"printf '[%s]' \"$(cat)\""})");
    const std::string input = R"({"session_id":"abc","model":{"id":"m-1"}})";
    std::vector<std::string> env = env_with(tmpdir);
    env.push_back("VANTU_DATA_DIR=" + data_dir_);

    const RunResult result = hook(input + "\n", env, {"statusline"});

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "[" + input + "]");
    EXPECT_EQ(result.err, not_private(dir, "owned by uid 65534"));
    EXPECT_EQ(app.wait_for_messages(1, 500ms), Words{});
    EXPECT_EQ(list_dir(dir), Words{"active-hook-sockets"});
}

TEST_F(SecurityAsRoot, LauncherTakesAPlantedRuntimeDirectoryForNoApplication) {
    if (installed_application_exists()) {
        GTEST_SKIP() << "an installed application would be started instead of the stand-in";
    }
    install_app(home_app());
    const std::string project = base_ + "/proj";
    make_dir(project);
    std::size_t index = 0;
    for (const PlantedDir& planted : planted_dirs()) {
        SCOPED_TRACE(planted.name);
        const std::string tmpdir = case_base("case-" + std::to_string(index++));
        const std::string dir = runtime_dir_in(tmpdir);
        // A socket of the victim's own under the command socket's name: only
        // the directory gives the attack away.
        planted.plant(dir, tmpdir + "/elsewhere");
        SocketListener app(dir + "/cli-prod.sock", SocketListener::Behaviour::read_line_then_close, "{\"ok\":true}\n");
        ::unlink((record_ + "/args").c_str());

        const RunResult result = cli({project}, env_with(tmpdir), base_);

        EXPECT_EQ(result.exit_code, 0);
        if (planted.reason.empty()) {
            EXPECT_EQ(result.out + result.err, "");
            EXPECT_EQ(app.wait_for_messages(1), Words{request(project)});
            EXPECT_FALSE(recorded_args().has_value());
            continue;
        }
        EXPECT_EQ(result.out, "app started\n");
        // Why it launched, although an application listens there.
        EXPECT_EQ(result.err,
                  "Runtime directory " + dir + " is not private (" + planted.reason + "), request not sent\n" + launching);
        EXPECT_EQ(recorded_args(), (Words{home_app(), "--cli-path", project}));
        EXPECT_EQ(app.wait_for_messages(1, 500ms), Words{});
    }
}

// What stands at the registry's name inside the user's own runtime
// directory. `make` returns a descriptor to close at the end, or -1.
struct PlantedFile {
    const char* name;
    std::function<int(const std::string& path, const std::string& content)> make;
};

std::vector<PlantedFile> planted_files() {
    return {
        {"fifo_nobody_writes",
         [](const std::string& path, const std::string&) {
             if (::mkfifo(path.c_str(), 0666) != 0) {
                 throw std::runtime_error("mkfifo " + path);
             }
             return -1;
         }},
        // Holds the content but never ends it.
        {"fifo_with_open_writer",
         [](const std::string& path, const std::string& content) {
             if (::mkfifo(path.c_str(), 0666) != 0) {
                 throw std::runtime_error("mkfifo " + path);
             }
             const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
             if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
                 throw std::runtime_error("cannot fill " + path);
             }
             return fd;
         }},
        {"link_to_dev_zero",
         [](const std::string& path, const std::string&) {
             make_link("/dev/zero", path);
             return -1;
         }},
    };
}

// The attacker keeps putting a directory of theirs at the runtime
// directory's path and taking it away again, so that a run may find nothing
// there when it looks and the planted directory when it connects. Its
// sockets are links to an unrelated socket of the victim's, where the peer
// check cannot help.
TEST_F(SecurityAsRoot, RuntimeDirectoryPlantedAfterTheLookIsNeverUsed) {
    SocketListener unrelated(victim_ + "/unrelated.sock");
    const std::string base = case_base("racing");
    const std::string dir = runtime_dir_in(base);
    const std::string staged = base + "/staged";
    make_dir(staged, 0700);
    for (const char* name : {"/hooks.sock", "/cli-prod.sock"}) {
        make_link(unrelated.path(), staged + name);
        give_to_attacker(staged + name);
    }
    give_to_attacker(staged);
    install_app(home_app());

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) {
            ::rename(staged.c_str(), dir.c_str());
            ::rename(dir.c_str(), staged.c_str());
        }
    });
    const int rounds = repeat_within(200, 5s, [&] {
        (void)hook(R"({"n":1})", env_with(base));
        (void)cli({base_}, env_with(base), base_);
    });
    stop = true;
    swapper.join();
    RecordProperty("rounds", rounds);

    EXPECT_EQ(unrelated.messages(), Words{});
}

// A listener whose queue is full until the test makes room, so that a run
// connecting to it is held in its connect (or in its retries) meanwhile.
class HeldQueue {
public:
    explicit HeldQueue(const std::string& path) : path_(path) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        filler_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_un address = address_of(path);
        const auto* target = reinterpret_cast<const sockaddr*>(&address);
        // A queue of 0 holds one connection: the filler's.
        if (listen_fd_ < 0 || ::bind(listen_fd_, target, sizeof address) != 0 || ::listen(listen_fd_, 0) != 0 ||
            ::connect(filler_fd_, target, sizeof address) != 0) {
            throw std::runtime_error("cannot fill a queue at " + path);
        }
    }
    ~HeldQueue() {
        ::close(filler_fd_);
        ::close(listen_fd_);
    }
    HeldQueue(const HeldQueue&) = delete;
    HeldQueue& operator=(const HeldQueue&) = delete;

    // Takes the filler's connection, which lets one waiting connect in.
    void make_room() const { ::close(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

    // What the next connection carries up to its first newline or its end,
    // within 10 s; nothing when none arrives.
    std::string next_message() const {
        pollfd pending{listen_fd_, POLLIN, 0};
        if (::poll(&pending, 1, 10000) != 1) {
            return {};
        }
        const int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string text;
        char c = 0;
        while (::read(connection, &c, 1) == 1) {
            text.push_back(c);
            if (c == '\n') {
                break;
            }
        }
        ::close(connection);
        return text;
    }

private:
    static sockaddr_un address_of(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        return address;
    }

    std::string path_;
    int listen_fd_ = -1;
    int filler_fd_ = -1;
};

// Whether process `pid` is inside one of `calls` (system call numbers) now.
bool in_system_call(pid_t pid, std::initializer_list<long> calls) {
    const auto text = read_file_text("/proc/" + std::to_string(pid) + "/syscall");
    if (!text || text->empty() || !std::isdigit(static_cast<unsigned char>(text->front()))) {
        return false;
    }
    const long call = std::stol(*text);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The runtime directory sits in a directory the attacker may write to. Once
// a run has checked it and is held connecting to its socket, the attacker
// moves it aside and puts a link to a directory of its own in its place,
// where a listener run by root waits under the same socket name. Then the
// application makes room.
enum class Proc;

class SwappedAfterTheCheck : public SecurityAsRoot {
protected:
    void SetUp() override {
        SecurityAsRoot::SetUp();
        if (IsSkipped()) {
            return;
        }
        give_to_attacker(base_dir_);
        make_dir(dir_, 0700);
        make_dir(lure_, 0755);
        make_dir(no_proc_, 0755);
    }
    void TearDown() override { undo_swap(); }

    void undo_swap() {
        if (swapped_) {
            ::unlink(dir_.c_str());
            ::rename(moved_.c_str(), dir_.c_str());
            swapped_ = false;
        }
    }

    // Swaps once the run `pid` is held in a connect (or between retries of
    // it) after the check; false when it never got there.
    bool swap_when_held(pid_t pid) {
        if (!wait_until([&] { return in_system_call(pid, {SYS_connect, SYS_poll, SYS_ppoll}); }, 10s)) {
            return false;
        }
        swapped_ = ::rename(dir_.c_str(), moved_.c_str()) == 0 && ::symlink(lure_.c_str(), dir_.c_str()) == 0;
        return swapped_;
    }

    std::string base_dir_ = case_base("attackers");
    std::string dir_ = runtime_dir_in(base_dir_);
    std::string moved_ = base_dir_ + "/moved";
    std::string lure_ = base_dir_ + "/lure";
    std::string no_proc_ = base_ + "/no-proc";
    bool swapped_ = false;

    // Runs the program held in its connect while the directory is swapped
    // for a link to one with a listener of the same name.
    // `entry` is how the registry spells the socket's path in the directory.
    void expect_forwarder_stays_in_the_checked_directory(Proc proc, const std::string& entry = "/app.sock");
    void expect_launcher_stays_in_the_checked_directory(Proc proc);
};

// Without /proc nothing can be reached through a descriptor's path there:
// a run that fell back on the path the user knows would follow the swap.
enum class Proc { shown, hidden };

void SwappedAfterTheCheck::expect_forwarder_stays_in_the_checked_directory(Proc proc, const std::string& entry) {
    const HeldQueue app(dir_ + "/app.sock");
    SocketListener foreign(lure_ + "/app.sock");
    write_file(dir_ + "/active-hook-sockets", dir_ + entry + "\n", 0600);

    std::thread attacker_thread;
    bool swapped = false;
    RunOptions options;
    options.env = env_with(base_dir_);
    options.input = R"({"n":1})";
    options.cwd = base_;
    options.private_tmp = private_tmp_;
    if (proc == Proc::hidden) {
        options.bind_mounts = {{no_proc_, "/proc"}};
    }
    options.on_start = [&](pid_t run) {
        attacker_thread = std::thread([&, run] {
            swapped = swap_when_held(run);
            app.make_room();
        });
    };
    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);
    attacker_thread.join();

    ASSERT_TRUE(swapped);
    const std::string payload = R"({"claude_pid":)" + std::to_string(::getpid()) + R"(,"n":1})";
    // Reported by the path the user knows.
    EXPECT_EQ(result.err, "vantu-hook-handler: sending " + std::to_string(payload.size() + 1) + " bytes to " + dir_ +
                              entry + "\nvantu-hook-handler: done, delivered to 1/1 socket(s)\n");
    EXPECT_EQ(app.next_message(), payload + "\n");
    EXPECT_EQ(foreign.messages(), Words{});
}

void SwappedAfterTheCheck::expect_launcher_stays_in_the_checked_directory(Proc proc) {
    const HeldQueue app(dir_ + "/cli-prod.sock");
    SocketListener foreign(lure_ + "/cli-prod.sock", SocketListener::Behaviour::read_line_then_close);

    std::thread attacker_thread;
    std::string received;
    bool swapped = false;
    RunOptions options;
    options.args = {base_};
    options.env = env_with(base_dir_);
    options.cwd = base_;
    options.timeout_seconds = 30;
    if (proc == Proc::hidden) {
        options.bind_mounts = {{no_proc_, "/proc"}};
    }
    options.on_start = [&](pid_t run) {
        attacker_thread = std::thread([&, run] {
            swapped = swap_when_held(run);
            app.make_room();
            received = app.next_message();
        });
    };
    const RunResult result = run_program(VANTU_CLI, options);
    attacker_thread.join();

    ASSERT_TRUE(swapped);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(received, request(base_));
    EXPECT_EQ(foreign.messages(), Words{});
}

TEST_F(SwappedAfterTheCheck, ForwarderConnectsOnlyIntoTheDirectoryItChecked) {
    expect_forwarder_stays_in_the_checked_directory(Proc::shown);
}

// However the entry spells a path directly in the directory, the socket is
// reached through the directory that was checked.
TEST_F(SwappedAfterTheCheck, ForwarderConnectsOnlyIntoTheDirectoryItCheckedWhateverTheEntrysSpelling) {
    for (const std::string entry : {"/./app.sock", "//app.sock"}) {
        SCOPED_TRACE(entry);
        expect_forwarder_stays_in_the_checked_directory(Proc::shown, entry);
        undo_swap();
        ::unlink((dir_ + "/app.sock").c_str());
    }
}

TEST_F(SwappedAfterTheCheck, LauncherConnectsOnlyIntoTheDirectoryItChecked) {
    expect_launcher_stays_in_the_checked_directory(Proc::shown);
}

TEST_F(SwappedAfterTheCheck, WithoutProcTheForwarderConnectsOnlyIntoTheDirectoryItChecked) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers need /proc";
#endif
    expect_forwarder_stays_in_the_checked_directory(Proc::hidden);
}

TEST_F(SwappedAfterTheCheck, WithoutProcTheLauncherConnectsOnlyIntoTheDirectoryItChecked) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers need /proc";
#endif
    expect_launcher_stays_in_the_checked_directory(Proc::hidden);
}

class Closer {
public:
    explicit Closer(int fd) : fd_(fd) {}
    ~Closer() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;

private:
    int fd_;
};

TEST_F(SecurityAsRoot, RegistryThatIsNoPlainFileOfTheUsersCountsAsUnreadable) {
    if (timeout_program().empty()) {
        GTEST_SKIP() << "needs timeout(1) to end a hanging run";
    }
    std::vector<PlantedFile> kinds = planted_files();
    kinds.push_back({"file_of_another_user", [](const std::string& path, const std::string& content) {
                         write_file(path, content, 0644);
                         give_to_attacker(path);
                         return -1;
                     }});
    std::size_t index = 0;
    for (const PlantedFile& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string tmpdir = case_base("case-" + std::to_string(index++));
        const std::string dir = runtime_dir_in(tmpdir);
        make_dir(dir, 0700);
        const std::string registry = dir + "/active-hook-sockets";
        const std::string legacy = dir + "/hooks.sock";
        SocketListener decoy(dir + "/decoy.sock");
        const Closer writer(kind.make(registry, decoy.path() + "\n"));
        const auto planted = lstat_of(registry);
        ASSERT_TRUE(planted);
        RunOptions options;
        options.env = env_with(tmpdir);
        options.input = R"({"a":1})";
        options.private_tmp = private_tmp_;

        // Unreadable, the registry lists nothing: the legacy socket stands in.
        Measured live;
        {
            SocketListener app(legacy);
            live = run_bounded(VANTU_HOOK_HANDLER, options, base_ + "/rss");
            expect_quick_and_small(live, kind.name);
            const Words messages = app.wait_for_messages(1);
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].rfind("{\"claude_pid\":", 0), 0u) << messages[0];
            EXPECT_TRUE(messages[0].ends_with(",\"a\":1}\n")) << messages[0];
            EXPECT_EQ(live.result.err, fallback + line("sending " + std::to_string(messages[0].size()) +
                                                       " bytes to " + legacy) +
                                           line("done, delivered to 1/1 socket(s)"));
        }
        // A dead legacy socket has the registry read again to prune it,
        // which must neither hang nor touch it.
        const Measured dead = run_bounded(VANTU_HOOK_HANDLER, options, base_ + "/rss");
        expect_quick_and_small(dead, std::string(kind.name) + "_reread");
        EXPECT_EQ(dead.result.err,
                  fallback + line("could not connect to " + legacy + ": No such file or directory (os error 2) (skipping)") +
                      line("done, delivered to 0/1 socket(s)"));
        const auto after = lstat_of(registry);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->st_ino, planted->st_ino);
        EXPECT_EQ(after->st_mode, planted->st_mode);
        EXPECT_EQ(after->st_uid, planted->st_uid);
        EXPECT_EQ(decoy.wait_for_messages(1, 500ms), Words{});
    }
}

TEST_F(SecurityAsRoot, SettingsThatAreNoPlainFileRunNoCommand) {
    if (timeout_program().empty()) {
        GTEST_SKIP() << "needs timeout(1) to end a hanging run";
    }
    const std::string dir = runtime_dir_in(base_);
    make_dir(dir, 0700);
    SocketListener app(dir + "/app.sock");
    write_file(dir + "/active-hook-sockets", app.path() + "\n");
    const std::string settings = data_dir_ + "/settings.json";
    const std::string settings_text = R"({"originalStatusLine":"printf ran"})";
    const std::string event =
        R"({"hook_event_name":"StatusLine","session_id":"abc","model":"m-1","context_window_size":200000})";
    const std::string sending = line("sending " + std::to_string(event.size() + 1) + " bytes to " + app.path());
    std::vector<PlantedFile> kinds = planted_files();
    kinds.push_back({"file_of_another_user", [](const std::string& path, const std::string& content) {
                         write_file(path, content, 0644);
                         give_to_attacker(path);
                         return -1;
                     }});
    // The same text in a plain file shows the command would run from there.
    kinds.push_back({"plain_file", [](const std::string& path, const std::string& content) {
                         write_file(path, content);
                         return -1;
                     }});
    std::size_t sent = 0;
    for (const PlantedFile& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ::unlink(settings.c_str());
        const Closer writer(kind.make(settings, settings_text));
        RunOptions options;
        options.args = {"statusline"};
        options.env = env_with(base_);
        options.env.push_back("VANTU_DATA_DIR=" + data_dir_);
        options.input = R"({"session_id":"abc","model":{"id":"m-1"}})";
        options.private_tmp = private_tmp_;

        const Measured run = run_bounded(VANTU_HOOK_HANDLER, options, base_ + "/rss");

        expect_quick_and_small(run, std::string("settings_") + kind.name);
        EXPECT_EQ(run.result.out, std::string(kind.name) == "plain_file" ? "ran" : "");
        EXPECT_EQ(run.result.err, sending);
        ++sent;
        EXPECT_EQ(app.wait_for_messages(sent).size(), sent);
    }
}

// Measures how long a run waits: run on its own, not beside other tests.
using SecurityAsRootTiming = SecurityAsRoot;

TEST_F(SecurityAsRootTiming, LauncherGivesUpOnAForeignSocketWhoseQueueIsKeptFull) {
    if (installed_application_exists()) {
        GTEST_SKIP() << "an installed application would be started instead of the stand-in";
    }
    install_app(home_app());
    const std::string dir = runtime_dir_in(base_);
    make_dir(dir, 0700);
    const std::string project = base_ + "/proj";
    make_dir(project);
    // Stopped, the listener never accepts: the queue stays as full as the
    // attacker's connections make it.
    ListenerProcess stranger(dir + "/cli-prod.sock", attacker, 0);
    ASSERT_TRUE(stranger.stop());
    QueueFiller filler(dir + "/cli-prod.sock", 8);

    const auto start = std::chrono::steady_clock::now();
    const RunResult result = cli({project}, env_with(base_), base_);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "app started\n");
    EXPECT_EQ(result.err, launching);
    EXPECT_EQ(recorded_args(), (Words{home_app(), "--cli-path", project}));
    EXPECT_GE(elapsed, 4s);
    EXPECT_LT(elapsed, 12s);
    RecordProperty("full_queue_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// A cloned repository, the working directory, holds "vantu-<uid>" with a
// socket in it (and so under "rel/" for TMPDIR=rel): an empty or relative
// TMPDIR or TMP must not send there. The runs see the test's own /tmp.
class SecurityRelativeTemp : public Security {
protected:
    SecurityRelativeTemp() : repo_(base_ + "/repo"), tmp_var_(base_ + "/tmp-var") {
        make_dir(repo_);
        make_dir(repo_ + "/rel");
        for (const std::string& dir : {repo_, repo_ + "/rel", private_tmp_, tmp_var_}) {
            make_dir(dir);
            make_dir(runtime_dir_in(dir), 0700);
        }
    }
    void SetUp() override { VANTU_SKIP_WITHOUT_PRIVATE_TMP(); }
    std::vector<std::string> env(const std::vector<std::string>& temp) const {
        std::vector<std::string> entries = {"PATH=/usr/bin:/bin", "HOME=" + home_};
        entries.insert(entries.end(), temp.begin(), temp.end());
        return entries;
    }

    std::string repo_;
    std::string tmp_var_;
};

TEST_F(SecurityRelativeTemp, ForwarderNeverSendsIntoTheWorkingDirectory) {
    SocketListener in_repo(runtime_dir_in(repo_) + "/hooks.sock");
    SocketListener in_repo_rel(runtime_dir_in(repo_ + "/rel") + "/hooks.sock");
    SocketListener in_tmp(runtime_dir_in(private_tmp_) + "/hooks.sock");
    SocketListener in_tmp_var(runtime_dir_in(tmp_var_) + "/hooks.sock");
    struct Case {
        std::vector<std::string> temp;
        SocketListener* expected;
        std::string shown;  // the socket path as the run names it
    };
    const std::string in_slash_tmp = "/tmp/vantu-" + uid_text() + "/hooks.sock";
    const std::vector<Case> cases = {
        {{"TMPDIR="}, &in_tmp, in_slash_tmp},
        {{"TMPDIR=rel"}, &in_tmp, in_slash_tmp},
        {{"TMPDIR=."}, &in_tmp, in_slash_tmp},
        {{"TMP="}, &in_tmp, in_slash_tmp},
        {{"TMP=rel"}, &in_tmp, in_slash_tmp},
        {{"TMPDIR=", "TMP=rel"}, &in_tmp, in_slash_tmp},
        // An unusable TMPDIR leaves the choice to an absolute TMP.
        {{"TMPDIR=rel", "TMP=" + tmp_var_}, &in_tmp_var, in_tmp_var.path()},
        {{"TMPDIR=", "TMP=" + tmp_var_}, &in_tmp_var, in_tmp_var.path()},
    };
    const std::string payload = "{\"claude_pid\":" + std::to_string(::getpid()) + ",\"a\":1}";
    std::size_t to_tmp = 0;
    std::size_t to_tmp_var = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.temp.size() == 1 ? c.temp[0] : c.temp[0] + " " + c.temp[1]);
        const RunResult result = hook(R"({"a":1})", env(c.temp), {}, repo_);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, fallback + line("sending " + std::to_string(payload.size() + 1) + " bytes to " + c.shown) +
                                  line("done, delivered to 1/1 socket(s)"));
        const std::size_t count = c.expected == &in_tmp ? ++to_tmp : ++to_tmp_var;
        EXPECT_EQ(c.expected->wait_for_messages(count).size(), count);
    }
    EXPECT_EQ(in_repo.wait_for_messages(1, 500ms), Words{});
    EXPECT_EQ(in_repo_rel.messages(), Words{});
}

TEST_F(SecurityRelativeTemp, LauncherNeverConnectsIntoTheWorkingDirectory) {
    const auto listen = [](const std::string& base) {
        return std::make_unique<SocketListener>(runtime_dir_in(base) + "/cli-prod.sock",
                                                SocketListener::Behaviour::read_line_then_close, "{\"ok\":true}\n");
    };
    const auto in_repo = listen(repo_);
    const auto in_repo_rel = listen(repo_ + "/rel");
    const auto in_tmp = listen(private_tmp_);
    const auto in_tmp_var = listen(tmp_var_);
    const std::vector<std::vector<std::string>> cases = {
        {"TMPDIR="}, {"TMPDIR=rel"}, {"TMPDIR=."}, {"TMP=rel"}, {"TMPDIR=", "TMP=rel"},
        // TMP is never read, even when absolute.
        {"TMPDIR=rel", "TMP=" + tmp_var_},
    };
    std::size_t count = 0;
    for (const std::vector<std::string>& temp : cases) {
        SCOPED_TRACE(temp.back());
        const RunResult result = cli({}, env(temp), repo_, true);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out + result.err, "");
        ++count;
        EXPECT_EQ(in_tmp->wait_for_messages(count), Words(count, request(repo_)));
    }
    EXPECT_EQ(in_repo->wait_for_messages(1, 500ms), Words{});
    EXPECT_EQ(in_repo_rel->messages(), Words{});
    EXPECT_EQ(in_tmp_var->messages(), Words{});
}

TEST_F(Security, LauncherNeverRunsTheApplicationOfTheWorkingDirectory) {
    if (installed_application_exists()) {
        GTEST_SKIP() << "an installed application would be started instead of the stand-in";
    }
    const std::string repo = base_ + "/repo";
    install_app(repo + "/.local/bin/vantu");
    install_app(repo + "/rel/.local/bin/vantu");
    // Nothing to connect to, so every run launches.
    make_dir(runtime_dir_in(base_), 0700);
    struct Case {
        std::string home;
        bool runs_repo_app;
    };
    const std::vector<Case> cases = {
        {"HOME=", false},
        {"HOME=.", false},
        {"HOME=rel", false},
        {"HOME=./", false},
        // Named absolutely, the same directory is a home like any other.
        {"HOME=" + repo, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        ::unlink((record_ + "/args").c_str());
        const RunResult result = cli({}, {"PATH=/usr/bin:/bin", "TMPDIR=" + base_, c.home}, repo);
        if (c.runs_repo_app) {
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.out, "app started\n");
            EXPECT_EQ(result.err, launching);
            EXPECT_EQ(recorded_args(), (Words{repo + "/.local/bin/vantu", "--cli-path", repo}));
            continue;
        }
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, launching + not_found);
        EXPECT_FALSE(recorded_args().has_value());
    }
}

// The fixed debug log path, kept in the test's own /tmp.
class SecurityOfTheDebugLog : public Security {
protected:
    void SetUp() override { VANTU_SKIP_WITHOUT_PRIVATE_TMP(); }
};

TEST_F(SecurityOfTheDebugLog, LinkedToAVictimFileLeavesItAlone) {
    const std::string dir = runtime_dir_in(base_);
    make_dir(dir, 0700);
    SocketListener app(dir + "/app.sock");
    write_file(dir + "/active-hook-sockets", app.path() + "\n");
    const std::string notes = victim_ + "/notes";
    write_file(notes, "the victim's notes\n", 0600);
    ASSERT_EQ(::link(notes.c_str(), (private_tmp_ + "/vantu-hook-debug.log").c_str()), 0);

    const RunResult result = hook(R"({"prompt":"private"})", env_with(base_));

    EXPECT_EQ(result.exit_code, 0);
    const Words lines = split_lines(result.err);
    ASSERT_FALSE(lines.empty()) << "nothing on standard error";
    EXPECT_EQ(lines.back(), "vantu-hook-handler: done, delivered to 1/1 socket(s)");
    EXPECT_EQ(app.wait_for_messages(1).size(), 1u);
    EXPECT_EQ(read_file_text(notes), "the victim's notes\n");
}

TEST_F(SecurityOfTheDebugLog, OthersCanReadBecomesPrivateBeforeTheNextRecord) {
    const std::string dir = runtime_dir_in(base_);
    make_dir(dir, 0700);
    const std::string log = private_tmp_ + "/vantu-hook-debug.log";
    for (const unsigned mode : {0644u, 0666u, 0640u, 0604u}) {
        SCOPED_TRACE(std::to_string(mode));
        write_file(log, "--- 1 ---\nolder record\n\n", 0600);
        set_mode(log, mode);
        const std::string event = R"({"prompt":"private"})";

        const RunResult result = hook(event, env_with(base_));

        EXPECT_EQ(result.exit_code, 0);
        const auto status = lstat_of(log);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->st_mode & 07777, 0600u);
        EXPECT_TRUE(debug_log().starts_with("--- 1 ---\nolder record\n\n--- "));
        EXPECT_TRUE(debug_log().ends_with(event + "\n\n"));
    }
}

}  // namespace
