// Pruning while the application changes the registry, and runs stopped or
// killed in the middle of it. Each race is made certain by holding the run
// at one system call under strace and acting while it waits there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace {

using namespace vantu::test;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// Far longer than the few system calls a test does meanwhile.
constexpr const char* hold_microseconds = "1000000";
constexpr std::string_view scratch_prefix = "active-hook-sockets.tmp-";

std::string line(const std::string& text) { return "vantu-hook-handler: " + text + "\n"; }

std::string read_proc(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::istringstream text(read_proc("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child = 0; text >> child;) {
        children.push_back(child);
    }
    return children;
}

// Every process below `pid`, children before grandchildren.
std::vector<pid_t> descendants_of(pid_t pid) {
    std::vector<pid_t> all = children_of(pid);
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (const pid_t child : children_of(all[i])) {
            all.push_back(child);
        }
    }
    return all;
}

// The system call a process is stopped in, or -1 while it runs.
long current_syscall(pid_t pid) {
    std::istringstream text(read_proc("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    return text >> number ? number : -1;
}

// A process id that no process has now: a child that has been reaped.
pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

void append_to(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

class RegistryPrune : public testing::Test {
protected:
    RegistryPrune()
        : runtime_dir_(root_ / ("vantu-" + std::to_string(::getuid()))),
          registry_(runtime_dir_ + "/active-hook-sockets"),
          private_tmp_(root_ / "private-tmp"),
          dead_(runtime_dir_ + "/dead.sock"),
          added_(runtime_dir_ + "/added.sock") {
        make_dir(runtime_dir_, 0700);
        make_dir(private_tmp_, 01777);
    }

    RunOptions options_for(const std::string& program, Words args) const {
        RunOptions options;
        options.args = std::move(args);
        options.args.push_back(program);
        options.env = base_env(root_.path(), root_.path());
        // A sanitized build's leak check cannot work under strace.
        options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
        options.input = R"({"a":1})";
        if (private_tmp_supported()) {
            options.private_tmp = private_tmp_;
        }
        return options;
    }

    RunResult run() const { return run_program(VANTU_HOOK_HANDLER, options_for(VANTU_HOOK_HANDLER, {})); }

    // Where a held run waits: its process, the system call, and how many
    // holds came before this one.
    struct Hold {
        pid_t pid;
        long call;
        int count;
    };
    enum class HeldAt { first_call, every_call };

    // Runs the forwarder held for a while at the first call of each of
    // `calls` (strace names), or at every one of them, inside `wrapper` (a
    // command that runs the words after it) when given, and calls `act`
    // once for each hold, while the run waits there.
    RunResult run_held(const std::string& calls, const std::set<long>& numbers, HeldAt at,
                       const std::function<void(const Hold&)>& act, const Words& wrapper = {}) {
        Words args = wrapper.empty() ? Words{} : Words(wrapper.begin() + 1, wrapper.end());
        if (!wrapper.empty()) {
            args.push_back(strace_program);
        }
        for (const char* word : {"-qq", "-o", "/dev/null", "-e"}) {
            args.push_back(word);
        }
        args.push_back("trace=" + calls);
        args.push_back("-e");
        args.push_back("inject=" + calls + ":delay_enter=" + hold_microseconds +
                       (at == HeldAt::first_call ? ":when=1" : ""));
        RunOptions options = options_for(VANTU_HOOK_HANDLER, args);
        std::atomic<bool> ended{false};
        std::atomic<int> holds{0};
        std::thread actor;
        options.on_start = [&](pid_t started) {
            actor = std::thread([&, started] {
                // A hold is told from the next by the call's arguments and
                // place, as /proc shows them: two holds can follow each
                // other more closely than the test looks. A call is taken
                // for held only once /proc has shown it for a while: the
                // same call shows again, briefly, when it returns, and a
                // busy machine lets the test look just then.
                std::string last_held;
                std::string seen;
                auto seen_since = std::chrono::steady_clock::now();
                while (!ended) {
                    Hold hold{0, -1, 0};
                    std::string held_call;
                    for (const pid_t process : descendants_of(started)) {
                        const std::string call = read_proc("/proc/" + std::to_string(process) + "/syscall");
                        std::istringstream fields(call);
                        long number = -1;
                        if (fields >> number && numbers.contains(number)) {
                            hold.pid = process;
                            hold.call = number;
                            held_call = call;
                        }
                    }
                    const auto now = std::chrono::steady_clock::now();
                    if (held_call != seen) {
                        seen = held_call;
                        seen_since = now;
                    }
                    if (hold.call < 0) {
                        last_held.clear();
                    } else if (held_call != last_held && now - seen_since >= 200ms) {
                        hold.count = holds++;
                        act(hold);
                        last_held = held_call;
                    }
                    std::this_thread::sleep_for(1ms);
                }
            });
        };
        RunResult result = run_program(wrapper.empty() ? strace_program : wrapper.front(), options);
        ended = true;
        if (actor.joinable()) {
            actor.join();
        }
        EXPECT_GT(holds.load(), 0) << "the run was never seen at " << calls;
        return result;
    }

    // Runs the forwarder under strace with `inject` (an -e inject= value for
    // `calls`), and calls `act` from another thread with the run's pid once it
    // has been seen in one of `numbers` for a while (so inside an injected
    // delay). `act` ends the run with SIGKILL; strace is killed after it.
    RunResult run_acting_while_held(const std::string& calls, const std::string& inject,
                                    const std::set<long>& numbers, const std::function<void(pid_t)>& act) {
        RunOptions options = options_for(VANTU_HOOK_HANDLER, {"-qq", "-o", "/dev/null", "-e", "trace=" + calls,
                                                                   "-e", "inject=" + calls + ":" + inject});
        std::atomic<bool> acted{false};
        std::thread actor;
        options.on_start = [&](pid_t tracer) {
            actor = std::thread([&, tracer] {
                auto seen_since = std::chrono::steady_clock::now();
                pid_t seen = 0;
                for (const auto give_up = std::chrono::steady_clock::now() + 30s;
                     std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(1ms)) {
                    pid_t held = 0;
                    for (const pid_t hook : children_of(tracer)) {
                        held = numbers.contains(current_syscall(hook)) ? hook : held;
                    }
                    const auto now = std::chrono::steady_clock::now();
                    if (held != seen) {
                        seen = held;
                        seen_since = now;
                    } else if (held != 0 && now - seen_since >= 200ms) {
                        act(held);
                        acted = true;
                        // Else strace waits out its delay first.
                        ::kill(tracer, SIGKILL);
                        return;
                    }
                }
            });
        };
        RunResult result = run_program(strace_program, options);
        if (actor.joinable()) {
            actor.join();
        }
        EXPECT_TRUE(acted) << "the run was never seen held at " << calls;
        return result;
    }

    Words scratch_files() const {
        Words names;
        for (const std::string& name : list_dir(runtime_dir_)) {
            if (name.starts_with(scratch_prefix)) {
                names.push_back(name);
            }
        }
        return names;
    }

    TempDir root_;
    std::string runtime_dir_;
    std::string registry_;
    std::string private_tmp_;
    std::string dead_;
    std::string added_;
};

class RegistryPruneHeld : public RegistryPrune {
protected:
    void SetUp() override {
        if (!strace_can_trace()) {
            GTEST_SKIP() << "needs strace, allowed to trace, to hold a run at one system call";
        }
    }
};

// Runs held while others run, measured: they run on their own.
class RegistryPruneTiming : public RegistryPruneHeld {};

// Each signal at its default, whatever the shell that started the tests
// ignored (nohup, or `&` without job control): runs inherit an ignored one.
class DefaultSignals {
public:
    explicit DefaultSignals(std::initializer_list<int> signals) {
        for (const int signal : signals) {
            struct sigaction by_default {};
            by_default.sa_handler = SIG_DFL;
            sigemptyset(&by_default.sa_mask);
            struct sigaction before {};
            if (::sigaction(signal, &by_default, &before) == 0) {
                previous_.emplace_back(signal, before);
            }
        }
    }
    ~DefaultSignals() {
        for (const auto& [signal, before] : previous_) {
            ::sigaction(signal, &before, nullptr);
        }
    }
    DefaultSignals(const DefaultSignals&) = delete;
    DefaultSignals& operator=(const DefaultSignals&) = delete;

private:
    std::vector<std::pair<int, struct sigaction>> previous_;
};

TEST_F(RegistryPruneHeld, SignalToStopWaitsUntilTheRegistryIsWhole) {
    SocketListener live(runtime_dir_ + "/live.sock");
    const DefaultSignals stoppable({SIGTERM, SIGINT, SIGHUP});
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        write_file(registry_, live.path() + "\n" + dead_ + "\n");
        // Held while the new registry is still a temporary file.
        const RunResult result =
            run_held("fchmod", {SYS_fchmod}, HeldAt::first_call, [&](const Hold& hold) { ::kill(hold.pid, signal); });
        // strace ends as its run ended.
        EXPECT_EQ(result.exit_code, -1);
        EXPECT_EQ(result.term_signal, signal);
        EXPECT_NE(result.err.find(line("removed 1 stale socket(s) from registry")), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("done, delivered"), std::string::npos) << result.err;
        EXPECT_EQ(read_file_text(registry_), live.path() + "\n");
        EXPECT_EQ(scratch_files(), Words{});
    }
}

// Someone opening a file the run holds a read lease on makes the kernel
// send the run SIGIO, whose default would end it mid-prune.
TEST_F(RegistryPruneHeld, OpeningAFileUnderTheRunsLeaseDoesNotEndIt) {
    SocketListener live(runtime_dir_ + "/live.sock");
    write_file(registry_, live.path() + "\n" + dead_ + "\n");
    // Every fcntl is held on its way out, so the run is seen holding its lease.
    RunOptions options = options_for(VANTU_HOOK_HANDLER, {"-qq", "-o", "/dev/null", "-e", "trace=fcntl", "-e",
                                                          "inject=fcntl:delay_exit=300000"});
    std::atomic<bool> broke{false};
    std::thread actor;
    options.on_start = [&](pid_t tracer) {
        actor = std::thread([&, tracer] {
            for (const auto give_up = std::chrono::steady_clock::now() + 30s;
                 !broke && std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(1ms)) {
                for (const pid_t hook : children_of(tracer)) {
                    const std::string locks = read_proc("/proc/locks");
                    if (locks.find("LEASE") == std::string::npos ||
                        locks.find(" READ " + std::to_string(hook) + " ") == std::string::npos) {
                        continue;
                    }
                    // The leased file is the registry the run moved aside.
                    for (const std::string& name : scratch_files()) {
                        const int fd = ::open((runtime_dir_ + "/" + name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                        if (fd >= 0) {
                            ::close(fd);
                        } else if (errno == EWOULDBLOCK) {
                            broke = true;  // the lease was broken: the run got SIGIO
                        }
                    }
                }
            }
        });
    };
    const RunResult result = run_program(strace_program, options);
    if (actor.joinable()) {
        actor.join();
    }
    ASSERT_TRUE(broke) << "the run was never seen holding a lease";
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.err.find(line("done, delivered to 1/2 socket(s)")), std::string::npos) << result.err;
    EXPECT_EQ(read_file_text(registry_), live.path() + "\n");
}

// A run short of descriptors or memory knows nothing of the listener.
TEST_F(RegistryPruneHeld, RunShortOfDescriptorsOrMemoryKeepsItsTargets) {
    SocketListener live(runtime_dir_ + "/live.sock");
    for (const char* error : {"ENFILE", "EMFILE", "ENOMEM", "ENOBUFS"}) {
        SCOPED_TRACE(error);
        write_file(registry_, live.path() + "\n");
        const RunResult result = run_program(
            strace_program,
            options_for(VANTU_HOOK_HANDLER, {"-qq", "-o", "/dev/null", "-e", "inject=socket:error=" + std::string(error)}));
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err.rfind("vantu-hook-handler: could not connect to " + live.path() + ": ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(line("done, delivered to 0/1 socket(s)")), std::string::npos) << result.err;
        EXPECT_EQ(read_file_text(registry_), live.path() + "\n");
    }
}

// Temporary files belong to a run that holds the prune lock: while one
// does, they stay and a run does not wait for it, nor prune; once nobody
// holds it, everything left there is a dead run's, whatever its name says:
// the entries the registry lacks are taken in, once each, and the files go.
TEST_F(RegistryPrune, TemporaryFilesStayWhileTheirRunHoldsTheLockAndAreTakenInOnceItIsGone) {
    SocketListener live(runtime_dir_ + "/live.sock");
    SocketListener registered(runtime_dir_ + "/registered.sock");
    write_file(registry_, live.path() + "\n" + dead_ + "\n");
    const std::string prefix(scratch_prefix);
    // What a run killed after its exchange leaves (the registry as it was,
    // with an entry appended last), and what it leaves before it.
    const std::vector<std::pair<std::string, std::string>> left = {
        {prefix + std::to_string(dead_pid()) + "-0", live.path() + "\n" + dead_ + "\n" + registered.path()},
        {prefix + std::to_string(::getpid()) + "-3", registered.path() + "\n"},
        {prefix + "unknown", live.path() + "\n"},
        // Nothing in it can be taken in, and nothing else would remove it.
        {prefix + "unreadable", live.path() + "\n\xff\n"},
    };
    Words names;
    for (const auto& [name, text] : left) {
        write_file(runtime_dir_ + "/" + name, text);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    const std::string lock_path = runtime_dir_ + "/active-hook-sockets.lock";
    const int lock = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    const RunResult passed_over = run();

    EXPECT_EQ(passed_over.exit_code, 0);
    EXPECT_NE(passed_over.err.find(line("failed to update registry: another run is pruning it")), std::string::npos)
        << passed_over.err;
    EXPECT_EQ(read_file_text(registry_), live.path() + "\n" + dead_ + "\n");
    EXPECT_EQ(scratch_files(), names);

    // The lock's holder ended; the file it locked stays behind.
    ::close(lock);
    const RunResult pruned = run();

    EXPECT_EQ(pruned.exit_code, 0);
    EXPECT_NE(pruned.err.find(line("removed 1 stale socket(s) from registry")), std::string::npos) << pruned.err;
    EXPECT_EQ(read_file_text(registry_), live.path() + "\n" + registered.path() + "\n");
    EXPECT_EQ(scratch_files(), Words{});
}

// A run that finished pruning removes the lock file just after this run
// opened it, and another run makes it anew and holds it: the lock this run
// then gets, on the file that has no name any more, excludes nobody.
TEST_F(RegistryPruneHeld, LockTakenOnALockFileRemovedMeanwhileIsNotHeld) {
    SocketListener live(runtime_dir_ + "/live.sock");
    write_file(registry_, live.path() + "\n" + dead_ + "\n");
    const std::string lock_path = runtime_dir_ + "/active-hook-sockets.lock";
    int other_run = -1;
    const RunResult result = run_held("flock", {SYS_flock}, HeldAt::first_call, [&](const Hold&) {
        ASSERT_EQ(::unlink(lock_path.c_str()), 0);
        other_run = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(other_run, 0);
        ASSERT_EQ(::flock(other_run, LOCK_EX | LOCK_NB), 0);
    });
    if (other_run >= 0) {
        ::close(other_run);
    }
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.err.find(line("failed to update registry: another run is pruning it")), std::string::npos)
        << result.err;
    EXPECT_EQ(read_file_text(registry_), live.path() + "\n" + dead_ + "\n");
    EXPECT_EQ(scratch_files(), Words{});
}

// A run in another PID namespace (a container sharing the runtime
// directory, with a /proc of its own) held in the middle of its prune keeps
// its temporary file and every registration while a run outside prunes: its
// process id means nothing here, its lock does.
TEST_F(RegistryPruneHeld, RunInAnotherPidNamespaceKeepsItsFileWhileARunOutsidePrunes) {
    // A user namespace of its own, mapping the user to itself, lets a
    // normal user make the PID namespace and mount its /proc; the run
    // still runs as the user that owns the runtime directory.
    const Words in_own_pid_namespace = {"/usr/bin/unshare", "--map-current-user", "--pid", "--fork", "--mount-proc"};
    if (::access(in_own_pid_namespace.front().c_str(), X_OK) != 0) {
        GTEST_SKIP() << "needs unshare (package util-linux) to start a run in a PID namespace of its own";
    }
    RunOptions probe;
    probe.args.assign(in_own_pid_namespace.begin() + 1, in_own_pid_namespace.end());
    probe.args.push_back("/bin/true");
    if (const RunResult tried = run_program(in_own_pid_namespace.front(), probe); tried.exit_code != 0) {
        GTEST_SKIP() << "needs a user namespace with a PID namespace of its own (" << tried.err.substr(0, tried.err.find('\n'))
                     << "): " << user_namespace_advice();
    }
    SocketListener live(runtime_dir_ + "/live.sock");
    SocketListener registered(runtime_dir_ + "/registered.sock");
    write_file(registry_, live.path() + "\n" + dead_ + "\n");
    Words held_files;
    RunResult outside;
    const RunResult inside = run_held(
        "renameat2", {SYS_renameat2}, HeldAt::every_call,
        [&](const Hold& hold) {
            if (hold.count != 0) {
                return;
            }
            // Held at its exchange: its file holds the kept text. The
            // application registers a socket, and a run outside comes and
            // goes, leaving the prune to the run that holds it.
            held_files = scratch_files();
            append_to(registry_, registered.path() + "\n");
            outside = run_program(VANTU_HOOK_HANDLER, options_for(VANTU_HOOK_HANDLER, {}));
            for (const std::string& name : held_files) {
                EXPECT_TRUE(path_exists(runtime_dir_ + "/" + name)) << name << " went while its run was held";
            }
        },
        in_own_pid_namespace);
    EXPECT_EQ(held_files.size(), 1u);
    EXPECT_EQ(inside.exit_code, 0);
    EXPECT_NE(inside.err.find(line("removed 1 stale socket(s) from registry")), std::string::npos) << inside.err;
    EXPECT_EQ(outside.exit_code, 0);
    EXPECT_NE(outside.err.find(line("failed to update registry: another run is pruning it")), std::string::npos)
        << outside.err;
    EXPECT_EQ(read_file_text(registry_), live.path() + "\n" + registered.path() + "\n");
    EXPECT_EQ(scratch_files(), Words{});
    EXPECT_EQ(registered.wait_for_messages(1).size(), 1u);
}

// What the application does to the registry at one step of a prune, and
// what a reader finds then and afterwards.
TEST_F(RegistryPruneHeld, EveryEntryIsListedOnceWhateverTheApplicationDoesAtEachStep) {
    SocketListener live(runtime_dir_ + "/live.sock");
    SocketListener again(runtime_dir_ + "/again.sock");
    const std::string more = runtime_dir_ + "/more.sock";
    const std::string fresh = runtime_dir_ + "/fresh.sock";
    const std::string with_dead = live.path() + "\n" + dead_ + "\n";
    const auto replace_with = [&](const std::string& text) {
        write_file(runtime_dir_ + "/app-new", text);
        ASSERT_EQ(::rename((runtime_dir_ + "/app-new").c_str(), registry_.c_str()), 0);
    };
    const auto registry_text = [&] { return read_file_text(registry_).value_or(""); };
    const std::string removed = "removed 1 stale socket(s) from registry";
    struct Case {
        const char* name;
        std::string registry;                                   // before the run
        std::vector<std::pair<std::string, std::string>> left;  // other files there before it: name, text
        std::string calls;                                      // held at these
        std::set<long> numbers;
        HeldAt at;
        std::function<void(const Hold&)> act;
        std::string after;
        std::string reported;  // the run's line about the registry
    };
    // The registry's modification time, and setting it: an application's
    // write within one tick of the clock leaves it as it was.
    const auto modified = [&] {
        struct stat status {};
        EXPECT_EQ(::stat(registry_.c_str(), &status), 0);
        return status.st_mtim;
    };
    const auto set_modified = [&](const timespec& when) {
        const timespec times[2] = {{0, UTIME_OMIT}, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, registry_.c_str(), times, 0), 0);
        const timespec now = modified();
        ASSERT_TRUE(now.tv_sec == when.tv_sec && now.tv_nsec == when.tv_nsec) << "the file system keeps no nanoseconds";
    };
    // Spelled as long as the dead entry, which it can take the place of.
    const std::string same_size = runtime_dir_ + "/adds.sock";
    // What the acts note, fresh for each case.
    bool appended = false;
    bool appended_more = false;
    int writer = -1;
    const Case cases[] = {
        // Held where the registry is replaced, moved aside or deleted.
        {"appended while the registry is rewritten", with_dead, {}, "renameat,renameat2,unlinkat",
         {SYS_renameat, SYS_renameat2, SYS_unlinkat}, HeldAt::first_call,
         [&](const Hold& hold) {
             if (hold.count == 0) {
                 append_to(registry_, added_ + "\n");
             }
         },
         live.path() + "\n" + added_ + "\n", removed},
        {"appended within the tick of the registry's last write", with_dead, {}, "renameat2", {SYS_renameat2},
         HeldAt::first_call,
         [&](const Hold&) {
             const timespec before = modified();
             append_to(registry_, added_ + "\n");
             set_modified(before);
         },
         live.path() + "\n" + added_ + "\n", removed},
        {"rewritten in place at the same size within the same second", with_dead, {}, "renameat2",
         {SYS_renameat2}, HeldAt::first_call,
         [&](const Hold&) {
             const timespec before = modified();
             const int fd = ::open(registry_.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::pwrite(fd, same_size.data(), same_size.size(), static_cast<off_t>(live.path().size() + 1)),
                       static_cast<ssize_t>(same_size.size()));
             ::close(fd);
             set_modified({before.tv_sec, before.tv_nsec ^ 1});
         },
         live.path() + "\n" + same_size + "\n", removed},
        {"replaced while the registry is rewritten", with_dead, {}, "renameat,renameat2,unlinkat",
         {SYS_renameat, SYS_renameat2, SYS_unlinkat}, HeldAt::first_call,
         [&](const Hold& hold) {
             if (hold.count == 0) {
                 replace_with(with_dead + added_ + "\n");
             }
         },
         live.path() + "\n" + added_ + "\n", removed},
        {"appended while the registry is deleted", dead_ + "\n", {}, "renameat,renameat2,unlinkat",
         {SYS_renameat, SYS_renameat2, SYS_unlinkat}, HeldAt::first_call,
         [&](const Hold& hold) {
             if (hold.count == 0) {
                 append_to(registry_, added_ + "\n");
             }
         },
         added_ + "\n", removed},
        {"replaced while the registry is deleted", dead_ + "\n", {}, "renameat,renameat2,unlinkat",
         {SYS_renameat, SYS_renameat2, SYS_unlinkat}, HeldAt::first_call,
         [&](const Hold& hold) {
             if (hold.count == 0) {
                 replace_with(dead_ + "\n" + added_ + "\n");
             }
         },
         added_ + "\n", removed},
        // Opened at the exchange, which still names the application's file,
        // and written to once the run waits for writers of what came out.
        {"appended through a descriptor opened before the exchange: waited for", with_dead, {},
         "renameat2,clock_nanosleep", {SYS_renameat2, SYS_clock_nanosleep}, HeldAt::every_call,
         [&](const Hold& hold) {
             if (hold.call == SYS_renameat2 && writer == -1) {
                 writer = ::open(registry_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             } else if (hold.call == SYS_clock_nanosleep && writer >= 0) {
                 const std::string entry = added_ + "\n";
                 EXPECT_EQ(::write(writer, entry.data(), entry.size()), static_cast<ssize_t>(entry.size()));
                 ::close(writer);
                 writer = -2;
             }
         },
         live.path() + "\n" + added_ + "\n", removed},
        {"appended while the run reads back what it placed: listed once", with_dead, {}, "renameat2,fcntl",
         {SYS_renameat2, SYS_fcntl}, HeldAt::every_call,
         [&](const Hold& hold) {
             if (hold.call == SYS_renameat2 && !appended) {
                 append_to(registry_, added_ + "\n");  // a second round follows
                 appended = true;
                 return;
             }
             // Held before the lease on what came out; once that is the
             // run's own first file (no dead entry), the application appends.
             for (const std::string& name : scratch_files()) {
                 const std::string path = runtime_dir_ + "/" + name;
                 if (hold.call == SYS_fcntl && !appended_more &&
                     read_file_text(path).value_or(dead_).find(dead_) == std::string::npos) {
                     append_to(path, more + "\n");
                     appended_more = true;
                 }
             }
         },
         live.path() + "\n" + added_ + "\n" + more + "\n", removed},
        {"appended between two exchange rounds: never missing to a reader", with_dead, {}, "renameat2,unlinkat",
         {SYS_renameat2, SYS_unlinkat}, HeldAt::every_call,
         [&](const Hold& hold) {
             if (hold.count == 0) {
                 append_to(registry_, added_ + "\n");  // a second round follows
             } else if (hold.call == SYS_unlinkat && !appended_more) {
                 // The registry is the run's first file now; how many
                 // exchanges came before depends on what the run has seen.
                 append_to(registry_, more + "\n");
                 appended_more = true;
             }
             if (appended_more) {
                 EXPECT_NE(registry_text().find(more + "\n"), std::string::npos) << "hold " << hold.count;
             }
         },
         live.path() + "\n" + added_ + "\n" + more + "\n", removed},
        {"written anew while the run puts back a file it could not read", with_dead, {}, "renameat2",
         {SYS_renameat2}, HeldAt::every_call,
         [&](const Hold& hold) {
             if (hold.count == 0) {
                 replace_with("\xff\n");
             } else if (hold.count == 1) {
                 replace_with(live.path() + "\n" + fresh + "\n");
             }
         },
         live.path() + "\n" + fresh + "\n", "failed to update registry: the registry was replaced by a file that cannot be read"},
        {"created between taking the registry away and putting the kept text in", dead_ + "\n", {},
         "renameat,renameat2", {SYS_renameat, SYS_renameat2}, HeldAt::every_call,
         [&](const Hold& hold) {
             if (hold.call == SYS_renameat) {
                 // The application appends just before the emptied registry goes.
                 append_to(registry_, added_ + "\n");
             } else if (!path_exists(registry_)) {
                 replace_with(fresh + "\n");
             }
         },
         fresh + "\n" + added_ + "\n", removed},
        {"deleted just before the exchange: the kept entries come back", with_dead, {}, "renameat2", {SYS_renameat2},
         HeldAt::every_call,
         [&](const Hold& hold) {
             if (hold.count == 0) {
                 ASSERT_EQ(::unlink(registry_.c_str()), 0);
             }
         },
         live.path() + "\n", removed},
        {"replaced without a final newline: every entry on a line of its own", with_dead, {}, "renameat2",
         {SYS_renameat2}, HeldAt::every_call,
         [&](const Hold& hold) {
             if (hold.count == 0) {
                 // Without the live entry, which the run's kept text adds.
                 replace_with(dead_ + "\n" + added_);
             }
         },
         added_ + "\n" + live.path() + "\n", removed},
        // A dead run's file, taken in by the prune, lists an entry that the
        // application registers again at the exchange.
        {"left by a dead run and appended again: listed once", with_dead,
         {{std::string(scratch_prefix) + std::to_string(dead_pid()) + "-0", live.path() + "\n" + again.path() + "\n"},
          {"active-hook-sockets.lock", ""}},
         "renameat2", {SYS_renameat2}, HeldAt::first_call,
         [&](const Hold&) { append_to(registry_, again.path() + "\n"); },
         live.path() + "\n" + again.path() + "\n", removed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(registry_, c.registry);
        for (const auto& [name, text] : c.left) {
            write_file(runtime_dir_ + "/" + name, text);
        }
        appended = false;
        appended_more = false;
        writer = -1;
        const RunResult result = run_held(c.calls, c.numbers, c.at, c.act);
        if (writer >= 0) {
            ::close(writer);
        }
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_NE(result.err.find(line(c.reported)), std::string::npos) << result.err;
        EXPECT_EQ(read_file_text(registry_), c.after);
        EXPECT_EQ(scratch_files(), Words{});
    }
}

}  // namespace

// A run killed outright just after its exchange leaves the registry as it
// was, with the entry the application appended just before, in its
// temporary file: the next run takes that entry in, whether it prunes or not.
TEST_F(RegistryPruneHeld, RunKilledAfterItsExchangeLosesNoRegistration) {
    SocketListener live(runtime_dir_ + "/live.sock");
    write_file(registry_, live.path() + "\n" + dead_ + "\n");
    struct stat before {};
    ASSERT_EQ(::stat(registry_.c_str(), &before), 0);
    // Held as it enters the exchange, and again once it has made it.
    const RunResult killed = run_acting_while_held(
        "renameat2", "delay_enter=" + std::string(hold_microseconds) + ":delay_exit=30000000:when=1",
        {SYS_renameat2}, [&](pid_t hook) {
            append_to(registry_, added_ + "\n");
            const bool exchanged = wait_until([&] {
                struct stat now {};
                return ::stat(registry_.c_str(), &now) == 0 && now.st_ino != before.st_ino;
            });
            EXPECT_TRUE(exchanged) << "the run never exchanged the registry";
            ::kill(hook, SIGKILL);
        });
    ASSERT_EQ(scratch_files().size(), 1u) << killed.err;
    EXPECT_EQ(read_file_text(registry_), live.path() + "\n");

    // The next run has nothing to prune, and takes the file in all the same.
    const RunResult next = run();

    EXPECT_NE(next.err.find(line("done, delivered to 1/1 socket(s)")), std::string::npos) << next.err;
    EXPECT_EQ(next.err.find("registry"), std::string::npos) << next.err;
    // The dead entry the killed run was pruning comes back with the file,
    // for the next run it fails in to prune.
    EXPECT_EQ(read_file_text(registry_), live.path() + "\n" + dead_ + "\n" + added_ + "\n");
    EXPECT_EQ(scratch_files(), Words{});
}

// A run stopped while it holds the prune lock (its agent CLI suspended,
// say) holds nobody up: another run, with a dead entry and a listener whose
// queue stays full, ends after the one bound of its round, leaving the
// prune to a later run.
TEST_F(RegistryPruneTiming, RunStoppedWithTheLockHoldsNoOtherRunUp) {
    SocketListener live(runtime_dir_ + "/live.sock");
    SocketListener stalled(runtime_dir_ + "/stalled.sock", SocketListener::Behaviour::never_accept);
    QueueFiller filler(stalled.path(), 4);
    write_file(registry_, live.path() + "\n" + dead_ + "\n");
    const std::string lock_path = runtime_dir_ + "/active-hook-sockets.lock";
    RunResult other;
    std::chrono::steady_clock::duration elapsed{};
    // Held just after it took the lock, until it is killed.
    const RunResult holder = run_acting_while_held("flock", "delay_exit=60000000:when=1", {SYS_flock},
                                                   [&](pid_t hook) {
        const int lock = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(lock, 0);
        EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the held run does not hold the lock";
        ::close(lock);
        write_file(registry_, live.path() + "\n" + dead_ + "\n" + stalled.path() + "\n");
        const auto start = std::chrono::steady_clock::now();
        other = run();
        elapsed = std::chrono::steady_clock::now() - start;
        ::kill(hook, SIGKILL);
    });
    EXPECT_EQ(other.exit_code, 0);
    EXPECT_NE(other.err.find(line("failed to update registry: another run is pruning it")), std::string::npos)
        << other.err;
    EXPECT_NE(other.err.find(line("done, delivered to 1/3 socket(s)")), std::string::npos) << other.err;
    EXPECT_EQ(read_file_text(registry_), live.path() + "\n" + dead_ + "\n" + stalled.path() + "\n");
    // One bound (5 s) of silence from the stalled listener, and no wait
    // for the lock on top of it.
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 7s);
    EXPECT_EQ(scratch_files(), Words{});
}
