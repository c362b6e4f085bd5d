// `vantu-hook-handler doctor`, `--help` and `--version` of both programs:
// the report and exit status for a healthy set-up and for each thing that
// stops events or the status line, and that doctor looks without touching:
// nothing sent, nothing changed, nothing waited on.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"
#include "required_tools.hpp"

namespace {

using namespace vantu::test;
using Words = std::vector<std::string>;

constexpr unsigned other_user = 65534;
const std::string status_input = R"({"session_id":"s1","model":{"id":"m1"}})";
const std::string status_event =
    R"({"hook_event_name":"StatusLine","session_id":"s1","model":"m1","context_window_size":200000})";


void give_to_other_user(const std::string& path) {
    if (::lchown(path.c_str(), other_user, other_user) != 0) {
        throw std::runtime_error("lchown " + path);
    }
}

void set_mode(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("chmod " + path);
    }
}

void make_fifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo " + path);
    }
}

// The lines of `text` that contain `part`.
Words lines_with(const std::string& text, const std::string& part) {
    Words found;
    for (const std::string& line : split_lines(text)) {
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// One user's set-up in a directory of its own: a private runtime directory
// whose registry lists one listening socket, and settings holding a command.
struct UserSetUp {
    explicit UserSetUp(const std::string& base)
        : tmpdir(base + "/t"),
          rt(tmpdir + "/vantu-" + std::to_string(::getuid())),
          registry(rt + "/active-hook-sockets"),
          live_path(rt + "/app.sock"),
          // Below home: past it a run judges every folder up to "/",
          // which a normal user's runs see as nobody's (runs_see_root_as_root).
          data(base + "/home/data"),
          settings(data + "/settings.json"),
          home(base + "/home") {
        make_dir(base);
        make_dir(tmpdir);
        make_dir(rt, 0700);
        make_dir(home);
        make_dir(data);
        live = std::make_unique<SocketListener>(live_path);
        write_file(registry, live_path + "\n", 0600);
        write_file(settings, R"({"originalStatusLine":"printf ok"})");
        env = base_env(home, tmpdir);
        env.push_back("VANTU_DATA_DIR=" + data);
    }

    std::string tmpdir, rt, registry, live_path, data, settings, home;
    std::unique_ptr<SocketListener> live;
    Words env;
};

class Doctor : public testing::Test {
protected:
    Doctor() : base_(std::filesystem::canonical(root_.path()).string()), private_tmp_(base_ + "/private-tmp") {
        make_dir(private_tmp_);
        set_mode(private_tmp_, 01777);
    }

    // The fixed debug log path inside the run's own /tmp, when runs can
    // have one.
    static bool own_tmp() { return private_tmp_supported(); }
    std::string debug_log() const { return private_tmp_ + "/vantu-hook-debug.log"; }

    RunResult run(Words args, Words env, const std::string& input = {}) const {
        RunOptions options;
        options.args = std::move(args);
        options.env = std::move(env);
        options.input = input;
        options.cwd = base_;
        // Doctor waits on nothing: a run still going after this is a fault.
        options.timeout_seconds = 20;
        if (own_tmp()) {
            options.private_tmp = private_tmp_;
        }
        return run_program(VANTU_HOOK_HANDLER, options);
    }
    RunResult doctor(const Words& env) const { return run({"doctor"}, env); }

    // What the listener got so far, after one status-line event sent behind
    // doctor's run: a connection of doctor's would have come first.
    Words messages_up_to_a_status_line(const UserSetUp& setup) const {
        const RunResult status = run({"statusline"}, setup.env, status_input);
        EXPECT_EQ(status.exit_code, 0);
        (void)setup.live->wait_for_messages(1);
        return setup.live->messages();
    }

    TempDir root_;
    std::string base_;
    std::string private_tmp_;
};

// The healthy set-up made whole: the command socket listens, the
// application executable and sh are found where the set-up put them, and
// the run's own /tmp holds no debug log yet. Nothing in its report varies
// with the machine, so a report can be checked line for line.
struct WholeSetUp : UserSetUp {
    explicit WholeSetUp(const std::string& base) : UserSetUp(base), bin(base + "/bin") {
        command = std::make_unique<SocketListener>(rt + "/cli-prod.sock");
        make_dir(home + "/.local");
        make_dir(home + "/.local/bin");
        write_file(home + "/.local/bin/vantu", "#!/bin/sh\n", 0755);
        make_dir(bin);
        if (::symlink("/bin/sh", (bin + "/sh").c_str()) != 0) {
            throw std::runtime_error("symlink " + bin + "/sh");
        }
        env[0] = "PATH=" + bin;
    }

    // The report of this set-up as it is.
    Words report() const {
        return {
            "vantu-hook-handler " VANTU_VERSION " doctor, for uid " + std::to_string(::getuid()),
            "ok: VANTU_INTERNAL is not 1",
            "ok: runtime directory " + rt + ": private",
            "ok: registry " + registry + ": 1 entry(ies)",
            "ok: registered socket " + live_path + ": listening",
            "ok: command socket " + rt + "/cli-prod.sock: listening",
            "ok: application executable: " + home + "/.local/bin/vantu",
            "ok: settings " + settings + ": originalStatusLine is printf ok",
            "ok: sh: " + bin + "/sh",
            "ok: debug log /tmp/vantu-hook-debug.log: absent; the next hook event creates it",
            "0 problem(s), 0 warning(s)",
        };
    }

    std::string bin;
    std::unique_ptr<SocketListener> command;
};

// Runs doctor for whole reports: each needs the run's own /tmp, and no
// installed application.
class DoctorReport : public Doctor {
protected:
    void SetUp() override {
        VANTU_SKIP_WITHOUT_PRIVATE_TMP();
        if (installed_application_exists()) {
            GTEST_SKIP() << "an installed application would be reported instead of the stand-in";
        }
    }

    // `lines` with the line starting `start` replaced by `by` (nothing
    // when empty); the line must be there.
    static Words replaced(Words lines, const std::string& start, const Words& by) {
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            if (it->rfind(start, 0) == 0) {
                it = lines.erase(it);
                lines.insert(it, by.begin(), by.end());
                return lines;
            }
        }
        ADD_FAILURE() << "no line starts with " << start;
        return lines;
    }
};

TEST_F(DoctorReport, HealthySetUpReportsAllWellAndSendsNothing) {
    WholeSetUp setup(base_ + "/healthy");
    const RunResult result = doctor(setup.env);

    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.err, "");
    // No warning either: both programs agree on the runtime directory.
    EXPECT_EQ(split_lines(result.out), setup.report());
    EXPECT_EQ(messages_up_to_a_status_line(setup), Words{status_event + "\n"});
    EXPECT_EQ(setup.command->messages(), Words{});
}

// A registry entry relative to the working directory (the agent CLI's, as
// a hook run takes it) is the file at that path.
TEST_F(DoctorReport, RelativeEntryOfAListeningSocketIsListening) {
    WholeSetUp setup(base_ + "/relative");
    const std::string relative = "relative/t/vantu-" + std::to_string(::getuid()) + "/app.sock";
    write_file(setup.registry, relative + "\n", 0600);

    const RunResult result = doctor(setup.env);

    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(split_lines(result.out),
              replaced(setup.report(), "ok: registered socket ", {"ok: registered socket " + relative + ": listening"}));
    // A hook run from there reaches it indeed.
    EXPECT_EQ(messages_up_to_a_status_line(setup), Words{status_event + "\n"});
}

TEST_F(DoctorReport, DebugLogLinkOfTheUsersOwnIsTheOffSwitch) {
    WholeSetUp setup(base_ + "/log-off");
    if (::symlink("/dev/null", debug_log().c_str()) != 0) {
        throw std::runtime_error("symlink " + debug_log());
    }

    const RunResult result = doctor(setup.env);
    ::unlink(debug_log().c_str());

    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(split_lines(result.out),
              replaced(setup.report(), "ok: debug log ",
                       {"ok: debug log /tmp/vantu-hook-debug.log: records are off (a symbolic link of yours stands "
                        "there)"}));
}

// Where the kernel cannot be asked which sockets listen (its sock_diag
// refused) and /proc is hidden, doctor says so rather than guessing, and
// calls no socket file a leftover.
TEST_F(DoctorReport, ListeningIsUnknownWhenTheKernelsListCannotBeRead) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers need /proc, and their leak check cannot run under strace";
#endif
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    if (::access(strace_program, X_OK) != 0) {
        GTEST_SKIP() << "needs strace (package strace) to make the kernel refuse a socket";
    }
    WholeSetUp setup(base_ + "/unknown");
    // A socket file no entry names: whether anything listens on it is
    // unknown, so it is not called a leftover.
    { const BoundSocket unnamed(setup.rt + "/unnamed.sock"); }
    const std::string no_proc = base_ + "/no-proc";
    make_dir(no_proc);
    RunOptions options;
    // doctor makes no socket but its query's.
    options.args = {"-qq", "-o", "/dev/null", "-e", "trace=socket", "-e", "inject=socket:error=EAFNOSUPPORT",
                    VANTU_HOOK_HANDLER, "doctor"};
    options.env = setup.env;
    options.cwd = base_;
    options.timeout_seconds = 20;
    options.private_tmp = private_tmp_;
    options.bind_mounts = {{no_proc, "/proc"}};
    const RunResult result = run_program(strace_program, options);

    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    Words expected = replaced(setup.report(), "ok: registry ",
                              {"warning: cannot ask the kernel which sockets listen (Address family not supported by "
                               "protocol (os error 97)): going by /proc/net/unix, where a socket's name can pass for "
                               "another's",
                               "warning: cannot read /proc/net/unix: whether anything listens is unknown",
                               "ok: registry " + setup.registry + ": 1 entry(ies)"});
    for (const std::string& socket : {setup.live_path, setup.rt + "/cli-prod.sock"}) {
        const std::string label = socket == setup.live_path ? "ok: registered socket " : "ok: command socket ";
        expected = replaced(expected, label, {label + socket + ": a socket (whether anyone listens is unknown)"});
    }
    expected = replaced(expected, "0 problem(s)", {"0 problem(s), 2 warning(s)"});
    EXPECT_EQ(split_lines(result.out), expected);
}

// An application in another network namespace, as from an agent CLI in a
// sandbox that shares the file system: the kernel shows its listeners only
// there, yet a hook run and vantu-cli from here reach them. Doctor warns, of
// the hook socket and the command socket alike; a missing entry beside them
// does not make the events reach nobody.
TEST_F(DoctorReport, ListenerInAnotherNetworkNamespaceIsAWarning) {
    WholeSetUp setup(base_ + "/netns");
    setup.live.reset();
    setup.command.reset();
    ListenerProcess app(setup.live_path, ::getuid(), 16, ListenerProcess::Network::own);
    if (app.network_error() != 0) {
        const std::string reason =
            "cannot make a network namespace: " + std::string(std::strerror(app.network_error()));
        if (::geteuid() == 0 || among_other_users()) {
            FAIL() << reason;
        }
        GTEST_SKIP() << reason << "; " << user_namespace_advice();
    }
    const std::string command_path = setup.rt + "/cli-prod.sock";
    ListenerProcess command(command_path, ::getuid(), 16, ListenerProcess::Network::own);
    ASSERT_EQ(command.network_error(), 0) << std::strerror(command.network_error());
    const std::string missing = setup.rt + "/missing.sock";
    write_file(setup.registry, missing + "\n" + setup.live_path + "\n", 0600);

    const RunResult result = doctor(setup.env);

    EXPECT_EQ(result.exit_code, 0) << result.out;
    const std::string unseen =
        ": nobody listens in this network namespace (an application in another one cannot be seen from here); if "
        "nobody listens at all, ";
    Words expected = replaced(setup.report(), "ok: registry ", {"ok: registry " + setup.registry + ": 2 entry(ies)"});
    expected = replaced(expected, "ok: registered socket ",
                        {"warning: registered socket " + missing +
                             ": No such file or directory (os error 2); the next hook event prunes it",
                         "warning: registered socket " + setup.live_path + unseen + "the next hook event prunes it"});
    expected = replaced(expected, "ok: command socket ",
                        {"warning: command socket " + command_path + unseen + "vantu-cli would start the application"});
    expected = replaced(expected, "0 problem(s)", {"0 problem(s), 3 warning(s)"});
    EXPECT_EQ(split_lines(result.out), expected);
    // What the warnings allow for: a hook run from here reaches the one,
    // vantu-cli the other.
    EXPECT_EQ(run({"statusline"}, setup.env, status_input).exit_code, 0);
    EXPECT_EQ(app.wait_for_bytes(status_event.size() + 1), status_event + "\n");
    RunOptions cli;
    cli.args = {setup.home};
    cli.env = setup.env;
    cli.cwd = base_;
    cli.private_tmp = private_tmp_;
    const RunResult request = run_program(VANTU_CLI, cli);
    EXPECT_EQ(request.exit_code, 0);
    EXPECT_EQ(request.err, "");
    const std::string sent = R"({"action":"new_session","path":")" + setup.home + "\"}\n";
    EXPECT_EQ(command.wait_for_bytes(sent.size()), sent);
}

// The agent CLI's runtime directory is a leftover under its TMPDIR, while
// the application listens in /tmp's: doctor points there, not at starting
// the application, and the way it points works.
TEST_F(DoctorReport, LeftoverRuntimeDirectoryPointsWhereTheApplicationListens) {
    WholeSetUp setup(base_ + "/leftover");
    // What the application left when it stopped: its registry line.
    setup.live.reset();
    setup.command.reset();
    const std::string uid = std::to_string(::getuid());
    const std::string app_rt = private_tmp_ + "/vantu-" + uid;
    make_dir(app_rt, 0700);
    SocketListener app(app_rt + "/app.sock");
    const SocketListener command(app_rt + "/cli-prod.sock");
    // As runs see it, in their /tmp.
    write_file(app_rt + "/active-hook-sockets", "/tmp/vantu-" + uid + "/app.sock\n", 0600);

    const RunResult result = doctor(setup.env);

    EXPECT_EQ(result.exit_code, 1) << result.out;
    Words expected = replaced(
        setup.report(), "ok: registered socket ",
        {"warning: registered socket " + setup.live_path +
             ": No such file or directory (os error 2); the next hook event prunes it",
         "problem: none of the registered sockets is listening: events reach nobody; fix: something listens in another "
         "runtime directory of yours (named below): give the application and the agent CLI the same TMPDIR",
         "warning: something listens in another runtime directory of yours: /tmp/vantu-" + uid +
             " (2 socket(s)); fix: give the application and the agent CLI the same TMPDIR (TMPDIR=/tmp for that one)"});
    expected = replaced(expected, "ok: command socket ",
                        {"warning: command socket " + setup.rt +
                         "/cli-prod.sock: No such file or directory (os error 2); vantu-cli would start the application"});
    expected = replaced(expected, "0 problem(s)", {"1 problem(s), 3 warning(s)"});
    EXPECT_EQ(split_lines(result.out), expected);
    // The fix: with /tmp's runtime directory, events reach the application.
    Words fixed = base_env(setup.home, "/tmp");
    fixed.push_back("VANTU_DATA_DIR=" + setup.data);
    const RunResult status = run({"statusline"}, fixed, status_input);
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(app.wait_for_messages(1), Words{status_event + "\n"}) << status.err;
}

// A hook run sends an entry listed more than once (in any spelling of its
// path) every event that many times: doctor names the socket once, and says
// so, with the fix the user can apply (only the application writes the
// registry).
TEST_F(Doctor, EntryListedMoreThanOnceGetsEveryEventThatManyTimes) {
    UserSetUp setup(base_ + "/repeated");
    // Gone, it gets nothing however often it is listed, and the next hook
    // event prunes it anyway.
    const std::string gone = setup.rt + "/gone.sock";
    write_file(setup.registry,
               setup.live_path + "\n" + setup.rt + "//./app.sock\n" + gone + "\n" + setup.live_path + "\n" + gone + "\n",
               0600);

    const RunResult result = doctor(setup.env);

    EXPECT_EQ(result.exit_code, 0) << result.out;
    for (const std::string& line : Words{"ok: registered socket " + setup.live_path + ": listening",
                                         "warning: registered socket " + setup.live_path +
                                             " is listed 3 times: it gets every event 3 times; fix: stop the "
                                             "application: the next hook event prunes its lines; start it again"}) {
        EXPECT_EQ(lines_with(result.out, line), Words{line}) << result.out;
    }
    const std::string gone_line =
        "warning: registered socket " + gone + ": No such file or directory (os error 2); the next hook event prunes it";
    EXPECT_EQ(lines_with(result.out, gone_line), Words{gone_line}) << result.out;
    EXPECT_EQ(lines_with(result.out, "registered socket ").size(), 3U) << result.out;
    EXPECT_EQ(run({"statusline"}, setup.env, status_input).exit_code, 0);
    EXPECT_EQ(setup.live->wait_for_messages(3), Words(3, status_event + "\n"));
}

// Socket files that crashed applications left: their lines are pruned,
// their files stay. A socket file that no entry names and nothing listens
// on is named, with rm as the fix; the sockets judged elsewhere, live ones
// and other files are not.
TEST_F(Doctor, LeftoverSocketFileIsAWarningWithRm) {
    UserSetUp setup(base_ + "/leftover-files");
    const auto dead_socket = [](const std::string& path) { const BoundSocket closed(path); };
    std::vector<std::unique_ptr<SocketListener>> live;
    struct Case {
        const char* name;  // of the file in the runtime directory
        std::function<void(const std::string& path)> make;
        bool reported;
    };
    const std::vector<Case> cases = {
        {"crashed.sock", dead_socket, true},
        // Not used while the registry lists sockets: nothing judges it.
        {"hooks.sock", dead_socket, true},
        {"fresh.sock", [&live](const std::string& path) { live.push_back(std::make_unique<SocketListener>(path)); },
         false},
        {"registered.sock", dead_socket, false},
        {"cli-prod.sock", dead_socket, false},
        {"notes.sock", [](const std::string& path) { write_file(path, "", 0600); }, false},
        {"pipe.sock", make_fifo, false},
    };
    for (const Case& c : cases) {
        c.make(setup.rt + "/" + c.name);
    }
    write_file(setup.registry, setup.live_path + "\n" + setup.rt + "/registered.sock\n", 0600);

    const RunResult result = doctor(setup.env);

    EXPECT_EQ(result.exit_code, 0) << result.out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = setup.rt + "/" + c.name;
        const std::string line = "warning: socket file " + path +
                                 " is left over: no registry line names it, and nothing listens on it in this network "
                                 "namespace; fix: unless an application in another network namespace uses it, rm " +
                                 path;
        EXPECT_EQ(lines_with(result.out, line), c.reported ? Words{line} : Words{}) << result.out;
    }
    EXPECT_EQ(lines_with(result.out, " is left over").size(), 2U) << result.out;
    // Judged elsewhere, as what they are.
    EXPECT_EQ(lines_with(result.out, "warning: registered socket " + setup.rt +
                                         "/registered.sock: nobody listens in this network namespace")
                  .size(),
              1U)
        << result.out;
    EXPECT_EQ(lines_with(result.out, "warning: command socket " + setup.rt + "/cli-prod.sock: nobody listens").size(),
              1U)
        << result.out;
}

// A runtime directory of root's, mode 0700, passes as private, yet the
// user's runs can use nothing in it: doctor says so, with the fix, rather
// than calling it private and its registry unusable.
TEST_F(Doctor, RuntimeDirectoryTheUserCannotSearchIsNotUsable) {
    VANTU_SKIP_WITHOUT_OTHER_USERS();
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    // Doctor runs as `user`, without capabilities; the test as root, or
    // among other users holding root's part.
    const unsigned user = ::geteuid() == 0 ? 4000 : ::getuid();
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    const std::string tmpdir = base_ + "/t";
    const std::string rt = tmpdir + "/vantu-" + std::to_string(user);
    make_dir(tmpdir);
    make_dir(rt, 0700);
    write_file(rt + "/active-hook-sockets", rt + "/app.sock\n", 0600);
    if (::lchown((rt + "/active-hook-sockets").c_str(), 0, 0) != 0 || ::lchown(rt.c_str(), 0, 0) != 0) {
        GTEST_SKIP() << "cannot give the directory to root here: " << std::strerror(errno);
    }
    RunOptions options;
    options.args = {"doctor"};
    options.env = base_env(base_ + "/home", tmpdir);
    options.cwd = "/";
    options.timeout_seconds = 20;
    options.private_tmp = private_tmp_;
    options.identity = RunOptions::Identity{user, user};

    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);

    EXPECT_EQ(result.exit_code, 1) << result.out;
    const std::string line = "problem: runtime directory " + rt +
                             " is not usable by you (Permission denied (os error 13), owned by uid 0): no event "
                             "reaches the application; fix: have its owner remove it, or give the application and "
                             "the agent CLI the same TMPDIR, an absolute directory of your own";
    EXPECT_EQ(lines_with(result.out, line), Words{line}) << result.out;
    // Nothing in it is judged: that would blame what is inside.
    EXPECT_EQ(lines_with(result.out, "ok: runtime directory"), Words{}) << result.out;
    EXPECT_EQ(lines_with(result.out, "registry "), Words{}) << result.out;
}

// A registry may hold very many entries of one kind (a hundred thousand
// gone ones): up to 20 are listed, more are summed up as their count and
// the first 10, so the report stays short.
TEST_F(Doctor, ManyEntriesOfOneKindAreSummedUp) {
    struct Case {
        const char* name;
        std::size_t entries;
        bool twice;  // each listed twice, of a socket a run could reach
    };
    const std::vector<Case> cases = {
        {"20 gone", 20, false},
        {"21 gone", 21, false},
        {"100000 gone", 100000, false},
        {"20 listed twice", 20, true},
        {"21 listed twice", 21, true},
    };
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserSetUp setup(base_ + "/many-" + std::to_string(index++));
        setup.live.reset();
        std::vector<std::unique_ptr<BoundSocket>> sockets;
        std::string registry;
        for (std::size_t i = 0; i < c.entries; ++i) {
            const std::string path = setup.rt + "/s" + std::to_string(i) + ".sock";
            registry += path + "\n";
            if (c.twice) {
                sockets.push_back(std::make_unique<BoundSocket>(path));
                registry += path + "\n";
            }
        }
        write_file(setup.registry, registry, 0600);

        const RunResult result = doctor(setup.env);

        const bool summed = c.entries > 20;
        if (summed) {
            // Those listed twice are also sockets without a listener here:
            // two kinds summed up, each in 11 lines.
            EXPECT_LT(split_lines(result.out).size(), c.twice ? 41U : 30U) << result.out.substr(0, 4096);
        }
        const std::string count = std::to_string(c.entries);
        const std::string summary =
            c.twice ? "warning: " + count +
                          " registered sockets are listed more than once (the first 10 follow): each gets every event "
                          "that many times; fix: stop the application: the next hook event prunes its lines; start it "
                          "again"
                    : "warning: " + count +
                          " registered sockets are gone (the first 10 follow): no hook run can deliver to them, and "
                          "the next hook event prunes them";
        EXPECT_EQ(lines_with(result.out, summary), summed ? Words{summary} : Words{}) << result.out;
        // The first ones listed, in order.
        Words listed;
        for (std::size_t i = 0; i < (summed ? 10 : c.entries); ++i) {
            const std::string path = setup.rt + "/s" + std::to_string(i) + ".sock";
            listed.push_back(c.twice ? "warning: registered socket " + path +
                                           " is listed 2 times: it gets every event 2 times; fix: stop the "
                                           "application: the next hook event prunes its lines; start it again"
                                     : "warning: registered socket " + path +
                                           ": No such file or directory (os error 2); the next hook event prunes it");
        }
        Words shown;
        for (const std::string& line : lines_with(result.out, "warning: registered socket " + setup.rt + "/s")) {
            if (line.find(c.twice ? " is listed 2 times" : ": No such file or directory") != std::string::npos) {
                shown.push_back(line);
            }
        }
        EXPECT_EQ(shown, listed) << result.out.substr(0, 4096);
    }
}

TEST_F(Doctor, ChangesNothingAndConnectsNowhere) {
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    UserSetUp setup(base_ + "/unchanged");
    // A hook run would prune the dead entry and append to the log.
    const std::string dead = setup.rt + "/gone.sock";
    const std::string registry_text = "  " + setup.live_path + "\r\n\n" + dead + "\n";
    write_file(setup.registry, registry_text, 0600);
    write_file(debug_log(), "--- 1 ---\n{}\n\n", 0600);
    // A command socket that listens: vantu-cli's socket gets nothing either.
    SocketListener command(setup.rt + "/cli-prod.sock");

    const RunResult result = doctor(setup.env);

    EXPECT_EQ(result.exit_code, 0) << result.out;
    const std::string expected[] = {
        "ok: registered socket " + setup.live_path + ": listening",
        "warning: registered socket " + dead + ": No such file or directory (os error 2); the next hook event prunes it",
        "ok: command socket " + setup.rt + "/cli-prod.sock: listening",
        "ok: debug log /tmp/vantu-hook-debug.log: records are written (14 bytes)",
    };
    for (const std::string& line : expected) {
        EXPECT_EQ(lines_with(result.out, line), Words{line}) << result.out;
    }
    EXPECT_EQ(read_file_text(setup.registry), registry_text);
    EXPECT_EQ(read_file_text(debug_log()), "--- 1 ---\n{}\n\n");
    EXPECT_EQ(list_dir(setup.rt), (Words{"active-hook-sockets", "app.sock", "cli-prod.sock"}));
    EXPECT_EQ(messages_up_to_a_status_line(setup), Words{status_event + "\n"});
    EXPECT_EQ(command.messages(), Words{});
}

// One way of breaking the healthy set-up, and the findings that name it.
struct Breakage {
    const char* name;
    std::function<void(UserSetUp&, const std::string& base)> arrange;
    int exit_code;
    // Every line must appear in the report, exactly.
    std::function<Words(const UserSetUp&, const std::string& base)> lines;
    bool needs_root = false;  // gives a file to another user
};

std::vector<Breakage> breakages() {
    const std::string uid = std::to_string(::getuid());
    return {
        {"VANTU_INTERNAL=1", [](UserSetUp& s, const std::string&) { s.env.push_back("VANTU_INTERNAL=1"); }, 1,
         [](const UserSetUp&, const std::string&) {
             return Words{"problem: VANTU_INTERNAL=1 is set: every hook and status-line run does nothing; fix: unset "
                          "VANTU_INTERNAL in the environment the agent CLI runs in"};
         }},
        {"TMP relative", [](UserSetUp& s, const std::string&) { s.env.push_back("TMP=rel"); }, 0,
         [](const UserSetUp&, const std::string&) {
             return Words{"warning: TMP=rel is ignored: empty or relative, it would let the working directory decide"};
         }},
        {"planted runtime directory", [](UserSetUp& s, const std::string&) { set_mode(s.rt, 0777); }, 1,
         [](const UserSetUp& s, const std::string&) {
             return Words{"problem: runtime directory " + s.rt +
                          " is not private (writable by other users): hook runs send nothing; fix: if it is yours, "
                          "chmod go-w it; otherwise have it removed, or give the application and the agent CLI the "
                          "same TMPDIR, an absolute directory of your own"};
         }},
        {"runtime directory of another user",
         [](UserSetUp& s, const std::string&) { give_to_other_user(s.rt); }, 1,
         [](const UserSetUp& s, const std::string&) {
             return Words{"problem: runtime directory " + s.rt +
                          " is not private (owned by uid 65534): hook runs send nothing; fix: have it removed, or "
                          "give the application and the agent CLI the same TMPDIR, an absolute directory of your own"};
         },
         true},
        {"runtime directory writable by a shared group",
         [](UserSetUp& s, const std::string&) {
             if (::chown(s.rt.c_str(), static_cast<uid_t>(-1), other_user) != 0) {
                 throw std::runtime_error("chown " + s.rt);
             }
             set_mode(s.rt, 0770);
         },
         1,
         [](const UserSetUp& s, const std::string&) {
             return Words{"problem: runtime directory " + s.rt +
                          " is not private (writable by group 65534): hook runs send nothing; fix: if it is yours, "
                          "chmod go-w it; otherwise have it removed, or give the application and the agent CLI the "
                          "same TMPDIR, an absolute directory of your own"};
         },
         true},
        // Removing the link is the fix; changing modes would change the
        // directory it points to, or nothing.
        {"runtime directory a link of the user's own",
         [](UserSetUp& s, const std::string& base) {
             const std::string moved = base + "/real-rt";
             if (::rename(s.rt.c_str(), moved.c_str()) != 0 || ::symlink(moved.c_str(), s.rt.c_str()) != 0) {
                 throw std::runtime_error("cannot link " + s.rt);
             }
         },
         1,
         [](const UserSetUp& s, const std::string&) {
             return Words{"problem: runtime directory " + s.rt +
                          " is not private (not a directory): hook runs send nothing; fix: it is yours: remove it "
                          "(rm " + s.rt + "); the application makes the directory anew"};
         }},
        // The application runs with TMP's base, the agent CLI with TMPDIR's:
        // where it listens is the way to point.
        {"runtime directory under another base, the application listening there",
         [](UserSetUp& s, const std::string& base) {
             make_dir(base + "/elsewhere");
             s.env = base_env(s.home, base + "/elsewhere");
             s.env.push_back("TMP=" + s.tmpdir);
             s.env.push_back("VANTU_DATA_DIR=" + s.data);
         },
         1,
         [uid](const UserSetUp& s, const std::string& base) {
             return Words{"problem: runtime directory " + base + "/elsewhere/vantu-" + uid +
                              ": No such file or directory (os error 2): no event reaches the application; fix: "
                              "something listens in another runtime directory of yours (named below): give the "
                              "application and the agent CLI the same TMPDIR",
                          "warning: something listens in another runtime directory of yours: " + s.rt +
                              " (1 socket(s)); fix: give the application and the agent CLI the same TMPDIR (TMPDIR=" +
                              s.tmpdir + " for that one)"};
         }},
        // Nothing listens there: a leftover, or an application not started.
        {"runtime directory under another base, nothing listening there",
         [](UserSetUp& s, const std::string& base) {
             s.live.reset();
             make_dir(base + "/elsewhere");
             s.env = base_env(s.home, base + "/elsewhere");
             s.env.push_back("TMP=" + s.tmpdir);
             s.env.push_back("VANTU_DATA_DIR=" + s.data);
         },
         1,
         [uid](const UserSetUp& s, const std::string& base) {
             return Words{"problem: runtime directory " + base + "/elsewhere/vantu-" + uid +
                              ": No such file or directory (os error 2): no event reaches the application; fix: start "
                              "the desktop application, with the same TMPDIR as the agent CLI",
                          "warning: another runtime directory of yours exists: " + s.rt +
                              "; the application and the agent CLI disagree about TMPDIR"};
         }},
        {"every entry dead",
         [](UserSetUp& s, const std::string&) {
             s.live.reset();
             write_file(s.registry, s.rt + "/missing.sock\n" + s.live_path + "\n", 0600);
         },
         1,
         [](const UserSetUp& s, const std::string&) {
             return Words{"warning: registered socket " + s.rt +
                              "/missing.sock: No such file or directory (os error 2); the next hook event prunes it",
                          "problem: none of the registered sockets is listening: events reach nobody; fix: start "
                          "the desktop application, with the same TMPDIR as the agent CLI"};
         }},
        {"only entry foreign",
         [](UserSetUp& s, const std::string&) { give_to_other_user(s.live_path); }, 1,
         [](const UserSetUp& s, const std::string&) {
             return Words{"warning: registered socket " + s.live_path +
                              ": its file belongs to another user; hook runs refuse such a listener, and the next "
                              "hook event prunes it",
                          "problem: none of the registered sockets is listening: events reach nobody; fix: start "
                          "the desktop application, with the same TMPDIR as the agent CLI"};
         },
         true},
        {"no registry, nothing on hooks.sock",
         [](UserSetUp& s, const std::string&) { ::unlink(s.registry.c_str()); }, 1,
         [](const UserSetUp& s, const std::string&) {
             return Words{"ok: registry " + s.registry + ": absent; hook runs use the legacy hooks.sock",
                          "warning: legacy socket " + s.rt +
                              "/hooks.sock: No such file or directory (os error 2); hook runs try it only while the "
                              "registry lists no socket, and never prune it",
                          "problem: no registered socket, and nothing listens on " + s.rt +
                              "/hooks.sock: events reach nobody; fix: start the desktop application, with the same "
                              "TMPDIR as the agent CLI"};
         }},
        {"no registry, listening hooks.sock",
         [](UserSetUp& s, const std::string&) {
             ::unlink(s.registry.c_str());
             s.live = std::make_unique<SocketListener>(s.rt + "/hooks.sock");
         },
         0,
         [](const UserSetUp& s, const std::string&) {
             return Words{"ok: legacy socket " + s.rt + "/hooks.sock: listening"};
         }},
        // A socket file nobody here holds: its listener may be in another
        // network namespace.
        {"no registry, hooks.sock of no listener here",
         [](UserSetUp& s, const std::string&) {
             ::unlink(s.registry.c_str());
             const BoundSocket closed(s.rt + "/hooks.sock");
         },
         0,
         [](const UserSetUp& s, const std::string&) {
             return Words{"warning: legacy socket " + s.rt +
                          "/hooks.sock: nobody listens in this network namespace (an application in another one "
                          "cannot be seen from here)"};
         }},
        // Nothing may wait for a writer that never comes.
        {"registry is a FIFO",
         [](UserSetUp& s, const std::string&) {
             ::unlink(s.registry.c_str());
             make_fifo(s.registry);
         },
         1,
         [](const UserSetUp& s, const std::string&) {
             return Words{"problem: registry " + s.registry +
                          " cannot be used (not a regular file): hook runs ignore it; fix: remove it; the application "
                          "writes it anew when it registers"};
         }},
        // Readable, so that its owner, not its mode, is what stops the run.
        {"registry of another user",
         [](UserSetUp& s, const std::string&) {
             set_mode(s.registry, 0644);
             give_to_other_user(s.registry);
         },
         1,
         [](const UserSetUp& s, const std::string&) {
             return Words{"problem: registry " + s.registry +
                          " cannot be used (owned by uid 65534): hook runs ignore it; fix: remove it; the application "
                          "writes it anew when it registers"};
         },
         true},
        {"settings.json is a FIFO",
         [](UserSetUp& s, const std::string&) {
             ::unlink(s.settings.c_str());
             make_fifo(s.settings);
         },
         1,
         [](const UserSetUp& s, const std::string&) {
             return Words{"problem: settings " + s.settings +
                          " cannot be used (not a regular file): the status line stays empty; fix: make it a readable "
                          "regular file of yours, or let the application write it anew"};
         }},
        {"settings.json not UTF-8", [](UserSetUp& s, const std::string&) { write_file(s.settings, "{\"a\":\"\xff\"}"); }, 1,
         [](const UserSetUp& s, const std::string&) {
             return Words{"problem: settings " + s.settings +
                          " cannot be used (not valid UTF-8): the status line stays empty; fix: make it a readable "
                          "regular file of yours, or let the application write it anew"};
         }},
        // Its command is not run: the status line shows nothing.
        {"settings.json not JSON",
         [](UserSetUp& s, const std::string&) { write_file(s.settings, R"({"originalStatusLine":"printf ok",})"); }, 1,
         [](const UserSetUp& s, const std::string&) {
             return Words{"problem: settings " + s.settings +
                          " is not valid JSON (at byte 34): the status line stays empty; fix: let the application "
                          "write it anew"};
         }},
        {"no settings.json", [](UserSetUp& s, const std::string&) { ::unlink(s.settings.c_str()); }, 0,
         [](const UserSetUp&, const std::string&) {
             return Words{"warning: no settings.json found (VANTU_DATA_DIR, then the data home's vantu and "
                          "vantu-dev): no status-line command of your own runs"};
         }},
        {"no originalStatusLine", [](UserSetUp& s, const std::string&) { write_file(s.settings, R"({"theme":"dark"})"); },
         0,
         [](const UserSetUp& s, const std::string&) {
             return Words{"warning: settings " + s.settings +
                          " holds no originalStatusLine string: no status-line command of your own runs"};
         }},
        {"no sh on PATH",
         [](UserSetUp& s, const std::string& base) {
             make_dir(base + "/bin");
             s.env[0] = "PATH=" + base + "/bin";
         },
         1,
         [](const UserSetUp&, const std::string&) {
             return Words{"problem: sh is not found on PATH (No such file or directory (os error 2)): the status-line "
                          "command cannot run; fix: put /bin or /usr/bin in the agent CLI's PATH"};
         }},
    };
}

TEST_F(Doctor, EachBreakageIsNamedWithItsStatus) {
    const bool other_users = other_users_available();
    std::size_t index = 0;
    for (const Breakage& breakage : breakages()) {
        SCOPED_TRACE(breakage.name);
        if (breakage.needs_root && !other_users) {
            std::cout << "case not run: " << breakage.name << ": needs other users: "
                      << other_users_unavailable_reason() << "\n";
            continue;
        }
        const std::string base = base_ + "/case-" + std::to_string(index++);
        UserSetUp setup(base);
        breakage.arrange(setup, base);

        const RunResult result = doctor(setup.env);

        EXPECT_EQ(result.exit_code, breakage.exit_code) << result.out;
        EXPECT_EQ(result.err, "");
        for (const std::string& line : breakage.lines(setup, base)) {
            EXPECT_EQ(lines_with(result.out, line), Words{line}) << result.out;
        }
        // Problems and the exit status agree.
        EXPECT_EQ(lines_with(result.out, "problem: ").empty(), breakage.exit_code == 0) << result.out;
    }
}

// Another socket's bound name holds a line break and, after it, a row of
// the kernel's socket table that names the user's dead socket as
// listening: whoever reads the table's text is taken in, the kernel's
// answer is not.
TEST_F(Doctor, ForgedListeningRowInASocketsNameChangesNothing) {
    UserSetUp setup(base_ + "/f");
    setup.live.reset();
    const std::string dead = setup.rt + "/d.sock";
    const BoundSocket dead_socket(dead);
    write_file(setup.registry, dead + "\n", 0600);
    const std::string row = "0: 00000002 00000000 00010000 0001 01 1 " + dead;
    const std::string forged = base_ + "/y\n" + row;
    ASSERT_LE(forged.size(), 108U);
    // The row's path is made of directories under the forger's own.
    std::filesystem::create_directories(std::filesystem::path(forged).parent_path());
    const SocketListener forger(forged);
    // The table does show the forged row as a row of its own.
    RunOptions cat;
    cat.args = {"/proc/net/unix"};
    cat.env = setup.env;
    EXPECT_NE(run_program("/bin/cat", cat).out.find("\n" + row + "\n"), std::string::npos);

    const RunResult result = doctor(setup.env);

    // Not listening here; it could be elsewhere, so a warning.
    EXPECT_EQ(result.exit_code, 0) << result.out;
    const std::string line = "warning: registered socket " + dead +
                             ": nobody listens in this network namespace (an application in another one cannot be "
                             "seen from here); if nobody listens at all, the next hook event prunes it";
    EXPECT_EQ(lines_with(result.out, line), Words{line}) << result.out;
    EXPECT_EQ(lines_with(result.out, dead + ": listening"), Words{}) << result.out;
}

// Registry entries, the settings command and environment values are
// anyone's text: they reach the terminal as text, and a huge one as one
// short line.
TEST_F(Doctor, HostileValuesReachTheTerminalAsShortText) {
    UserSetUp setup(base_ + "/hostile");
    const std::string escapes = "\x1b]0;owned\x07\x1b[2J\x7f";
    const std::string escapes_shown = "\\x1b]0;owned\\x07\\x1b[2J\\x7f";
    const std::string entry = setup.rt + "/" + escapes + ".sock";
    const std::string huge = setup.rt + "/" + std::string(20 * 1024 * 1024, 'x');
    write_file(setup.registry, setup.live_path + "\n" + entry + "\n" + huge + "\n", 0600);
    // JSON text holds control characters only as escapes; the command holds them.
    write_file(setup.settings, R"({"originalStatusLine":"printf \u001b]0;owned\u0007\u001b[2J\u007f"})");
    setup.env.push_back("TMP=" + escapes);

    const RunResult result = doctor(setup.env);

    EXPECT_EQ(result.exit_code, 0) << result.out.substr(0, 4096);
    for (const char c : result.out) {
        const auto byte = static_cast<unsigned char>(c);
        ASSERT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << "control byte " << static_cast<int>(byte);
    }
    for (const std::string& line : split_lines(result.out)) {
        EXPECT_LT(line.size(), 1024U) << line.substr(0, 300);
    }
    const std::string huge_shown = huge.substr(0, 256) + "...";
    for (const std::string& line : Words{
             "warning: registered socket " + setup.rt + "/" + escapes_shown +
                 ".sock: No such file or directory (os error 2); the next hook event prunes it",
             "ok: settings " + setup.settings + ": originalStatusLine is printf " + escapes_shown,
             "warning: TMP=" + escapes_shown + " is ignored: empty or relative, it would let the working directory "
                                               "decide",
         }) {
        EXPECT_EQ(lines_with(result.out, line), Words{line}) << result.out.substr(0, 4096);
    }
    EXPECT_EQ(lines_with(result.out, "warning: registered socket " + huge_shown + ": ").size(), 1U)
        << result.out.substr(0, 4096);
}

TEST_F(Doctor, DebugLogOfAnotherUserIsAWarning) {
    VANTU_SKIP_WITHOUT_OTHER_USERS();
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    UserSetUp setup(base_ + "/log");
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a file", [this] { write_file(debug_log(), "", 0600); }, "owned by uid 65534"},
        // Only the user's own link is the off switch.
        {"a link",
         [this] {
             if (::symlink("/dev/null", debug_log().c_str()) != 0) {
                 throw std::runtime_error("symlink " + debug_log());
             }
         },
         "a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        give_to_other_user(debug_log());

        const RunResult result = doctor(setup.env);
        ::unlink(debug_log().c_str());

        EXPECT_EQ(result.exit_code, 0) << result.out;
        const std::string line = "warning: debug log /tmp/vantu-hook-debug.log: records are skipped (" + c.reason +
                                 "); remove it, or have it removed";
        EXPECT_EQ(lines_with(result.out, line), Words{line}) << result.out;
    }
}

// With the first argument a person's word, nothing is read from standard
// input and nothing is delivered: a registered listener gets only the
// status-line event sent afterwards.
TEST_F(Doctor, HelpAndVersionReadNoInput) {
    UserSetUp setup(base_ + "/words");
    struct Word {
        std::string word;
        std::string first_line;
    };
    const std::vector<Word> words = {
        {"--help", "Usage: vantu-hook-handler [statusline | doctor | watch [--raw]]"},
        {"-h", "Usage: vantu-hook-handler [statusline | doctor | watch [--raw]]"},
        {"--version", "vantu-hook-handler " VANTU_VERSION},
    };
    for (const Word& w : words) {
        SCOPED_TRACE(w.word);
        const RunResult result = run({w.word}, setup.env, "{\"hook_event_name\":\"Stop\"}\n");
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        const Words lines = split_lines(result.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), w.first_line);
    }
    EXPECT_EQ(split_lines(run({"--version"}, setup.env).out), Words{"vantu-hook-handler " VANTU_VERSION});
    const std::string help = run({"--help"}, setup.env).out;
    for (const char* word : {"statusline", "doctor", "watch", "--raw", "--help", "--version"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(messages_up_to_a_status_line(setup), Words{status_event + "\n"});

    RunOptions cli;
    cli.args = {"--version"};
    cli.env = setup.env;
    cli.input = "ignored\n";
    cli.cwd = base_;
    const RunResult version = run_program(VANTU_CLI, cli);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "vantu-cli " VANTU_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

// Where the kernel refuses doctor's query (a sandbox that denies netlink
// sockets), doctor goes by the names /proc/net/unix shows, and warns that a
// name there can pass for another's.
TEST_F(DoctorReport, QueryTheKernelRefusesFallsBackToTheSocketTableWithAWarning) {
    VANTU_NEED_STRACE("to make the kernel refuse doctor's socket");
    WholeSetUp setup(base_ + "/socket-table");
    RunOptions options;
    // doctor makes no socket but its query's.
    options.args = {"-qq", "-o", "/dev/null", "-e", "trace=socket", "-e", "inject=socket:error=EACCES",
                    VANTU_HOOK_HANDLER, "doctor"};
    options.env = setup.env;
    // A sanitized build's leak check cannot work under strace.
    options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    options.cwd = base_;
    options.timeout_seconds = 20;
    options.private_tmp = private_tmp_;

    const RunResult result = run_program(strace_program, options);

    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    Words expected = replaced(setup.report(), "ok: registry ",
                              {"warning: cannot ask the kernel which sockets listen (Permission denied (os error 13)): "
                               "going by /proc/net/unix, where a socket's name can pass for another's",
                               "ok: registry " + setup.registry + ": 1 entry(ies)"});
    expected = replaced(expected, "0 problem(s)", {"0 problem(s), 1 warning(s)"});
    EXPECT_EQ(split_lines(result.out), expected);
}

}  // namespace
