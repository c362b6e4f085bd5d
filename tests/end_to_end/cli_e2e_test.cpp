// The session launcher run as a child process: a stand-in command socket in a
// temporary runtime directory, and a stand-in application executable below a
// temporary HOME.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace vantu::test;
using Words = std::vector<std::string>;

// The launcher prints this line to standard error before it looks for an executable, so it also
// precedes the messages of a failed launch. Tests compare the whole of standard error, so they
// build their expected text from this constant.
const std::string launching = "Vantu is not running. Launching...\n";

// Compared byte for byte with standard output, so any change to the launcher's help text, spacing
// included, has to be made here too.
const std::string usage =
    "Usage: vantu [path] [options]\n"
    "\n"
    "Open Vantu with a new session in the specified directory.\n"
    "\n"
    "Arguments:\n"
    "  [path]                  Directory to open (defaults to current directory)\n"
    "\n"
    "Options:\n"
    "  -p, --provider <name>   LLM provider: claude, gemini, codex\n"
    "  -m, --model <name>      Model to use (e.g., sonnet, opus)\n"
    "  -h, --help              Show this help message\n";

// Resolves symbolic links, because the launcher reports resolved directories and the expected
// strings must match them exactly. Throws if the path does not exist, so the directory must be
// created first.
std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// The JSON string form used in expected requests.
std::string quoted_json(const std::string& text) {
    // Escapes just the four characters listed below and copies every other byte as it is. Text
    // with other control characters would not come out as valid JSON, so keep them out of expected
    // paths. For example, a"b becomes "a\"b", outer quotes included.
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

class Launcher : public testing::Test {
protected:
    // The members are initialised in the order they are declared, so root_ exists before base_ is
    // derived from it, and base_ before the rest. The runtime directory gets mode 0700 because the
    // launcher sends nothing through one that other users can write to.
    Launcher()
        : base_(canonical(root_.path())),
          runtime_dir_(base_ + "/vantu-" + std::to_string(::getuid())),
          home_(base_ + "/home"),
          record_(base_ + "/record"),
          project_(base_ + "/proj") {
        make_dir(runtime_dir_, 0700);
        make_dir(home_);
        make_dir(record_);
        make_dir(project_);
    }

    // The default name is the one used when VANTU_DEV_PORT is unset, empty or not UTF-8. A value
    // of 4321 makes the launcher look for cli-4321.sock instead.
    std::string socket_path(const std::string& name = "cli-prod") const { return runtime_dir_ + "/" + name + ".sock"; }

    // Some tests redirect the runtime directory by overwriting the last entry of this list, so
    // TMPDIR has to stay last in what base_env returns.
    std::vector<std::string> env() const { return base_env(home_, base_); }

    // An empty cwd means base_, not the directory the test program runs in, so relative paths in
    // the arguments resolve the same way everywhere.
    RunResult run(Words args, std::vector<std::string> environment, std::string cwd = {}) const {
        RunOptions options;
        options.args = std::move(args);
        options.env = std::move(environment);
        options.cwd = cwd.empty() ? base_ : std::move(cwd);
        return run_program(VANTU_CLI, options);
    }
    RunResult run(Words args) const { return run(std::move(args), env()); }

    // Only the path is escaped here. The rest is spliced in raw before the closing brace, so it
    // must start with a comma and already be JSON: ,"model":"opus" after path /x gives
    // {"action":"new_session","path":"/x","model":"opus"} and a newline.
    static std::string request(const std::string& path_text, const std::string& rest = {}) {
        return "{\"action\":\"new_session\",\"path\":" + quoted_json(path_text) + rest + "}\n";
    }

    // A stand-in application executable that records how it was started.
    void install_app(const std::string& at) const {
        // These directories are made whatever the target is, one level at a time, so that
        // home_app() can be passed directly. Tests that install two applications repeat the calls,
        // which relies on make_dir accepting a directory that exists.
        make_dir(home_ + "/.local");
        make_dir(home_ + "/.local/bin");
        // The args file holds $0 and then one argument per line, so an argument with a newline in
        // it would read back as two. The form ${VANTU_TEST_MARK-unset} gives "unset" only when the
        // variable is missing, not when it is empty. record_ stands in single quotes and so must
        // not contain one.
        write_file(at,
                   "#!/bin/sh\n"
                   "rec='" + record_ + "'\n"
                   "printf '%s\\n' \"$0\" \"$@\" > \"$rec/args\"\n"
                   "pwd > \"$rec/cwd\"\n"
                   "grep SigIgn /proc/$$/status > \"$rec/sigign\"\n"
                   "printf '%s\\n' \"${VANTU_TEST_MARK-unset}\" > \"$rec/env\"\n"
                   "readlink /proc/$$/fd/2 > \"$rec/stderr\" || echo closed > \"$rec/stderr\"\n"
                   "echo 'app started'\n",
                   0755);
    }
    // The candidate below HOME. It comes after /usr/bin and /usr/local/bin, so tests that expect
    // it to start need those two places to be without an application.
    std::string home_app() const { return home_ + "/.local/bin/vantu"; }
    // No value means the args file does not exist, which tests read as the application not having
    // been started. Otherwise the first element is the path it was started under and the arguments
    // follow.
    std::optional<std::vector<std::string>> recorded_args() const {
        const auto text = read_file_text(record_ + "/args");
        if (!text) {
            return std::nullopt;
        }
        return split_lines(*text);
    }

    // Must stay the first member: base_ is computed from it during construction, and the other
    // paths from base_.
    TempDir root_;
    std::string base_;
    std::string runtime_dir_;
    std::string home_;
    std::string record_;
    std::string project_;
};

TEST_F(Launcher, HelpPrintsUsageBytesAndExitsZeroWithoutLookingFurther) {
    // Listening although no message is expected: if the launcher sent a request before noticing
    // the help option, it would show up in the check at the end.
    SocketListener app(socket_path(), SocketListener::Behaviour::read_line_then_close);
    // Help wins over a directory that does not exist, and over words after it that would be errors
    // on their own, such as --bogus or the second path b. In the fourth case x is the value of -p
    // and not a path.
    for (const Words& args : {Words{"-h"}, Words{"--help"}, Words{"/no/such/dir", "--help"},
                              Words{"-p", "x", "-h", "--bogus"}, Words{"a", "-h", "b"}}) {
        SCOPED_TRACE(args.back());
        const RunResult result = run(args);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, usage);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(app.messages().empty());
}

TEST_F(Launcher, BadWordReportsItAndExitsOne) {
    struct Case {
        Words args;
        std::string word;
    };
    // Words are judged from left to right and the first bad one is reported, so --provider=claude
    // fails before --help is reached. An empty word still takes the place of the path, which makes
    // the second empty word the unknown one. A lone dash counts as an option. In the last case the
    // missing directory goes unreported, because the words are checked before the target.
    const std::vector<Case> cases = {
        {{"--bogus"}, "--bogus"},
        {{"--provider=claude", "--help"}, "--provider=claude"},
        {{"a", "b"}, "b"},
        {{"", ""}, ""},
        {{"-"}, "-"},
        {{"-p", "x", "/no/such/dir", "-\xff"}, "-\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const RunResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        // The word comes back with its bytes unchanged, including the lone 0xff, unlike paths in
        // the directory error, which are made printable.
        EXPECT_EQ(result.err, "Unknown option: " + c.word + "\nRun 'vantu --help' for usage.\n");
    }
}

TEST_F(Launcher, SendsTheRequestLineToTheCommandSocket) {
    // A real directory whose name holds each of the four characters that quoted_json escapes.
    const std::string special = base_ + "/q\"b\\c\nd\te";
    make_dir(special);
    // The bytes e2 82 begin a three-byte UTF-8 sequence that is never completed, and ff can never
    // occur in UTF-8.
    const std::string invalid = base_ + "/bad\xe2\x82\xff";
    make_dir(invalid);
    ASSERT_EQ(::symlink(project_.c_str(), (base_ + "/link").c_str()), 0);
    // One replacement character, EF BF BD, stands for the whole cut-off sequence e2 82 and a
    // second one for ff, so three bad bytes become two characters and not three.
    const std::string replaced = base_ + "/bad\xEF\xBF\xBD\xEF\xBF\xBD";
    // A working directory well past 255 bytes (and 512).
    std::string deep = base_;
    // Each round adds a slash and 100 letters, 101 bytes, which keeps every component below the
    // usual 255-byte limit on names while the whole path grows past 600. Each level is created
    // before the next one is added.
    while (deep.size() <= 600) {
        deep += "/" + std::string(100, 'd');
        make_dir(deep);
    }
    // Cases that vary TMPDIR, TMP or VANTU_DEV_PORT list their whole environment from these two
    // entries, so that no TMPDIR set by env() gets in the way.
    const std::string path = "PATH=" + std::string(std::getenv("PATH"));
    const std::string home = "HOME=" + home_;
    // Under a private /tmp, "/tmp" is this test's base directory, which must
    // lie outside the real /tmp to stay visible.
    const bool tmp_is_base = private_tmp_supported() && base_.rfind("/tmp/", 0) != 0;

    // An empty cwd stands for base_. The field line is the exact request expected on the socket,
    // final newline included.
    struct Case {
        const char* name;
        Words args;
        std::vector<std::string> env;
        std::string cwd;
        std::string socket_name;
        std::string line;
        bool needs_private_tmp = false;
    };
    // The request always names the provider before the model, whatever the order on the command
    // line, and an option given an empty value is sent as an empty string rather than left out. In
    // the TMP case the variable points at project_, which has no runtime directory, so a launcher
    // that read it would not find the socket.
    const std::vector<Case> cases = {
        {"no path", {}, env(), project_, "cli-prod", request(project_)},
        {"dot", {"."}, env(), project_, "cli-prod", request(project_)},
        {"long working directory", {}, env(), deep, "cli-prod", request(deep)},
        {"empty path", {""}, env(), project_, "cli-prod", request(project_)},
        {"relative with ..", {"home/../proj"}, env(), base_, "cli-prod", request(project_)},
        {"provider", {project_, "-p", "claude"}, env(), "", "cli-prod",
         request(project_, R"(,"provider":"claude")")},
        {"model before provider", {"-m", "opus", project_, "-p", "gemini"}, env(), "", "cli-prod",
         request(project_, R"(,"provider":"gemini","model":"opus")")},
        {"empty values", {"-p", "", "-m", "", project_}, env(), "", "cli-prod",
         request(project_, R"(,"provider":"","model":"")")},
        {"symbolic link", {base_ + "/link"}, env(), "", "cli-prod", request(project_)},
        {"quote, backslash, newline, tab", {special}, env(), "", "cli-prod", request(special)},
        {"invalid UTF-8", {invalid, "-p", "c\xc3", "-m", "\xff"}, env(), "", "cli-prod",
         request(replaced, ",\"provider\":\"c\xEF\xBF\xBD\",\"model\":\"\xEF\xBF\xBD\"")},
        {"dev port", {project_}, {path, home, "TMPDIR=" + base_, "VANTU_DEV_PORT=4321"}, "", "cli-4321",
         request(project_)},
        {"empty dev port", {project_}, {path, home, "TMPDIR=" + base_, "VANTU_DEV_PORT="}, "", "cli-prod",
         request(project_)},
        {"dev port not UTF-8", {project_}, {path, home, "TMPDIR=" + base_, "VANTU_DEV_PORT=\xff"}, "", "cli-prod",
         request(project_)},
        {"TMPDIR ends in /", {project_}, {path, home, "TMPDIR=" + base_ + "/"}, "", "cli-prod", request(project_)},
        {"empty TMPDIR counts as unset", {project_}, {path, home, "TMPDIR="}, base_, "cli-prod", request(project_),
         true},
        {"TMP is not read", {project_}, {path, home, "TMP=" + project_}, "", "cli-prod", request(project_), true},
        {"TMPDIR not UTF-8", {project_}, {path, home, "TMPDIR=\xff"}, "", "cli-prod", request(project_), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out only the cases that need /tmp replaced; the others still run on a machine
        // without that support.
        if (c.needs_private_tmp && !tmp_is_base) {
            continue;
        }
        // Created anew for each case, so the messages checked below belong to this run alone, and
        // on the socket name that the case's environment should lead to.
        SocketListener app(socket_path(c.socket_name), SocketListener::Behaviour::read_line_then_close,
                           "{\"ok\":true}\n");
        RunOptions options;
        options.args = c.args;
        options.env = c.env;
        options.cwd = c.cwd.empty() ? base_ : c.cwd;
        if (c.needs_private_tmp) {
            options.private_tmp = base_;
        }
        const RunResult result = run_program(VANTU_CLI, options);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(app.wait_for_messages(1), Words{c.line});
    }
}

// The command socket is reached from inside the checked runtime directory,
// which needs no /proc: without it (a chroot) it is reached still.
TEST_F(Launcher, WithoutProcTheCommandSocketIsStillReached) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers need /proc";
#endif
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    SocketListener app(socket_path(), SocketListener::Behaviour::read_line_then_close);
    // This empty directory is mounted over /proc, so a launcher that reached the socket through a
    // path such as /proc/self/fd would fail to find it.
    const std::string no_proc = base_ + "/no-proc";
    make_dir(no_proc);
    RunOptions options;
    options.args = {project_};
    options.env = env();
    options.cwd = base_;
    options.bind_mounts = {{no_proc, "/proc"}};
    const RunResult result = run_program(VANTU_CLI, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(app.wait_for_messages(1), Words{request(project_)});
}

TEST_F(Launcher, AnyAnswerOrNoneEndsTheRunQuietly) {
    // The answers are nothing at all, bytes that are not UTF-8, and 200000 bytes without a
    // newline. None of them may be printed, change the exit status or keep the launcher from
    // finishing.
    for (const std::string& answer : {std::string(), std::string("\xff\xfe not UTF-8\n"), std::string(200000, 'a')}) {
        SCOPED_TRACE(answer.size());
        SocketListener app(socket_path(), SocketListener::Behaviour::read_line_then_close, answer);
        const RunResult result = run({project_});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(app.wait_for_messages(1), Words{request(project_)});
    }
}

TEST_F(Launcher, ApplicationThatNeverClosesIsLeftAfterItsSilence) {
    // The listener answers once and then keeps the connection open, so the run can end only if the
    // launcher gives up by itself. That still counts as success, since the request was delivered.
    SocketListener app(socket_path(), SocketListener::Behaviour::read_line_then_hold, "working\n");
    const RunResult result = run({project_, "-m", "opus"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(app.messages(), Words{request(project_, R"(,"model":"opus")")});
}

TEST_F(Launcher, ConnectionIsHeldUntilTheApplicationClosesIt) {
    // The application answers in pieces with silences between them, so a
    // launcher that leaves before the application closes misses some.
    SocketListener app(socket_path(), SocketListener::Behaviour::read_line_then_answer_in_rounds, "working\n");
    const RunResult result = run({project_});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(app.wait_for_messages(1), Words{request(project_)});
    // The braces make a vector with one element, the full number of rounds, not that many
    // elements. It therefore stands for a single connection that was read to its last round.
    EXPECT_EQ(app.rounds_taken(), std::vector<int>{SocketListener::answer_rounds})
        << "rounds of answers the launcher read before it closed the connection";
}

TEST_F(Launcher, BadTargetDirectoryIsReportedEvenWithAnApplicationRunning) {
    write_file(base_ + "/file", "");
    // The name holds the terminal sequences that set the window title and clear the screen, plus a
    // tab and a newline, to show that the error message cannot pass them on to a terminal.
    write_file(base_ + "/\x1b]0;TITLE\x07\x1b[2J\tfile\n", "");
    ASSERT_EQ(::symlink((base_ + "/file").c_str(), (base_ + "/file-link").c_str()), 0);
    ASSERT_EQ(::symlink((base_ + "/gone").c_str(), (base_ + "/dangling").c_str()), 0);
    SocketListener app(socket_path(), SocketListener::Behaviour::read_line_then_close);
    struct Case {
        Words args;
        std::string shown;
    };
    // A path that exists is shown resolved, so file-link appears as its target. One that cannot be
    // resolved is shown as given, joined to the working directory if relative: nope/../x keeps its
    // dots and a dangling link keeps its own name. Control bytes appear as \xNN, the tab included,
    // except the newline, which appears as \n. The cut at 1024 bytes counts the directory in front
    // of the 1100 letters.
    const std::vector<Case> cases = {
        {{"nope/../x"}, project_ + "/nope/../x"},
        {{base_ + "/file"}, base_ + "/file"},
        {{base_ + "/./file-link"}, base_ + "/file"},
        {{"dangling", "-p", "claude"}, project_ + "/dangling"},
        {{base_ + "/dangling"}, base_ + "/dangling"},
        {{"\xff"}, project_ + "/\xEF\xBF\xBD"},
        // What a terminal would act on is written out, and a path stops
        // after 1024 bytes.
        {{base_ + "/\x1b]0;TITLE\x07\x1b[2J\tfile\n"}, base_ + "/\\x1b]0;TITLE\\x07\\x1b[2J\\x09file\\n"},
        {{std::string(1100, 'y')}, (project_ + "/" + std::string(1100, 'y')).substr(0, 1024) + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const RunResult result = run(c.args, env(), project_);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: '" + c.shown + "' is not a directory\n");
    }
    // The target is checked before anything is sent, so no case may have reached the listener.
    EXPECT_TRUE(app.messages().empty());
}

TEST_F(Launcher, RemovedWorkingDirectoryFailsOnlyWhenItIsNeeded) {
    SocketListener app(socket_path(), SocketListener::Behaviour::read_line_then_close);
    const std::string doomed = base_ + "/doomed";
    const std::string failed = "Failed to get current directory: No such file or directory (os error 2)\n";
    // Each of these needs the working directory: no path, an empty path, a relative path, and
    // options without a path.
    for (const Words& args : {Words{}, Words{""}, Words{"sub"}, Words{"-p", "x"}}) {
        // Every run removes the directory again, so it has to be made anew for each case.
        make_dir(doomed);
        RunOptions options;
        // The word sh becomes $0 and doomed becomes $1. After the shift, "$@" is the launcher
        // followed by its arguments. Because of exec the launcher replaces the shell, so the exit
        // status is its own, and the && chain keeps it from starting if the directory could not be
        // entered and removed.
        options.args = {"-c", "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"", "sh", doomed, VANTU_CLI};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.env = env();
        const RunResult result = run_program("/bin/sh", options);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, failed);
    }
    EXPECT_TRUE(app.messages().empty());

    make_dir(doomed);
    RunOptions options;
    // The launcher is $2 here and its only argument, $3, is an absolute path, so the missing
    // working directory must not matter and the request is sent.
    options.args = {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" \"$3\"", "sh", doomed, VANTU_CLI, project_};
    options.env = env();
    const RunResult result = run_program("/bin/sh", options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(app.wait_for_messages(1), Words{request(project_)});
}

class Launch : public Launcher {
protected:
    // A skip in SetUp keeps the test body from running. It is needed because the fixed install
    // locations are tried before HOME, so a real installation would be started and nothing would
    // be recorded.
    void SetUp() override {
        if (installed_application_exists()) {
            GTEST_SKIP() << "an installed application would be started instead of the stand-in";
        }
    }
};

TEST_F(Launch, UndeliveredRequestStartsTheApplicationBelowHome) {
    install_app(home_app());
    std::vector<std::string> environment = env();
    environment.push_back("VANTU_TEST_MARK=inherited");
    // The model is given before the provider, yet the application is expected to get the provider
    // first, in the same fixed order as in the request.
    const RunResult result = run({project_, "-m", "opus", "-p", "claude"}, environment, base_);
    EXPECT_EQ(result.exit_code, 0);
    // The child shares the launcher's standard streams.
    EXPECT_EQ(result.out, "app started\n");
    EXPECT_EQ(result.err, launching);
    EXPECT_EQ(recorded_args(),
              (Words{home_app(), "--cli-path", project_, "--cli-provider", "claude", "--cli-model", "opus"}));
    // The application starts in the launcher's own working directory. The project reaches it only
    // through --cli-path.
    EXPECT_EQ(read_file_text(record_ + "/cwd"), base_ + "\n");
    EXPECT_EQ(read_file_text(record_ + "/env"), "inherited\n");
    const auto sigign = read_file_text(record_ + "/sigign");
    ASSERT_TRUE(sigign);
    // The line reads SigIgn:, white space and a hexadecimal mask in which signal n has bit n - 1.
    // SIGPIPE is 13 on common Linux platforms, so it would show as 0x1000. An ignored signal stays
    // ignored across exec, so the launcher has to restore both signals before it starts the
    // application.
    const unsigned long ignored = std::stoul(sigign->substr(sigign->find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0UL) << "SIGPIPE still ignored in the child: " << *sigign;
    EXPECT_EQ(ignored & (1UL << (SIGXFSZ - 1)), 0UL) << "SIGXFSZ still ignored in the child: " << *sigign;
}

// Left closed, the application's standard error would be whatever it opens
// first, and its diagnostics would land there.
TEST_F(Launch, ClosedStandardErrorReachesTheApplicationAsDevNull) {
    install_app(home_app());
    RunOptions options;
    options.args = {project_};
    options.env = env();
    options.cwd = base_;
    options.close_stderr = true;
    const RunResult result = run_program(VANTU_CLI, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "app started\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(recorded_args(), (Words{home_app(), "--cli-path", project_}));
    // The script would have recorded the word closed if descriptor 2 had not been open in the
    // application.
    EXPECT_EQ(read_file_text(record_ + "/stderr"), "/dev/null\n");
}

TEST_F(Launch, ArgumentsAreTheRequestValuesUnescapedInFixedOrder) {
    install_app(home_app());
    const std::string quoted = base_ + "/say \"hi\"";
    make_dir(quoted);
    const std::string invalid = base_ + "/bad\xff";
    make_dir(invalid);
    struct Case {
        Words args;
        Words app_args;
    };
    // The word after -p or -m is always taken as its value, so -h here is a provider and asks for
    // no help. When an option is repeated the last one counts, even if it is empty: "a b" gives
    // way to "". Bytes that are not UTF-8 are replaced as in the request, but quotes arrive
    // without JSON escapes.
    const std::vector<Case> cases = {
        {{}, {"--cli-path", base_}},
        {{quoted}, {"--cli-path", quoted}},
        {{"-p", "", project_}, {"--cli-path", project_, "--cli-provider", ""}},
        {{"-m", "a b", "-p", "-h", "-m", ""}, {"--cli-path", base_, "--cli-provider", "-h", "--cli-model", ""}},
        {{invalid, "-p", "c\xc3", "-m", "\xff"},
         {"--cli-path", base_ + "/bad\xEF\xBF\xBD", "--cli-provider", "c\xEF\xBF\xBD", "--cli-model", "\xEF\xBF\xBD"}},
    };
    // The args file is removed before each run, so a launch that failed to happen would read back
    // as no value and not as the previous case's arguments.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app_args[1]);
        ::unlink((record_ + "/args").c_str());
        const RunResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, launching);
        Words expected{home_app()};
        expected.insert(expected.end(), c.app_args.begin(), c.app_args.end());
        EXPECT_EQ(recorded_args(), expected);
    }
}

TEST_F(Launch, EveryWayOfNotReachingTheApplicationLaunches) {
    install_app(home_app());
    // Also removes the args file after checking it, so each of the following scenarios has to
    // produce a launch of its own.
    const auto expect_launched = [&](const RunResult& result) {
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, launching);
        EXPECT_EQ(recorded_args(), (Words{home_app(), "--cli-path", project_}));
        ::unlink((record_ + "/args").c_str());
    };
    {
        SCOPED_TRACE("no socket file");
        expect_launched(run({project_}));
    }
    {
        SCOPED_TRACE("no runtime directory");
        std::vector<std::string> environment = env();
        // Replaces the TMPDIR entry, the last one in env(). home_ holds no vantu directory for
        // this user, so the runtime directory itself is missing.
        environment.back() = "TMPDIR=" + home_;
        expect_launched(run({project_}, environment));
    }
    {
        SCOPED_TRACE("nobody listening");
        {
            // The socket file exists but nothing accepts on it. The file is unlinked after this
            // block, because the listener of another user further down has to bind the same path.
            BoundSocket stale(socket_path());
            expect_launched(run({project_}));
        }
        ::unlink(socket_path().c_str());
    }
    {
        SCOPED_TRACE("socket path longer than 108 bytes");
        std::string deep = base_;
        // After the loop the path has at least 100 bytes, and /vantu-0/cli-prod.sock adds 22 more
        // even for the shortest user id. That exceeds the 108 bytes a Linux socket address can
        // hold, and the launcher must treat it like any other unreachable socket.
        while (deep.size() < 100) {
            deep += "/deep";
            make_dir(deep);
        }
        make_dir(deep + "/vantu-" + std::to_string(::getuid()));
        std::vector<std::string> environment = env();
        environment.back() = "TMPDIR=" + deep;
        expect_launched(run({project_}, environment));
    }
    if (other_users_available()) {
        SCOPED_TRACE("listener run by another user");
        ListenerProcess stranger(socket_path(), 65534);
        expect_launched(run({project_}));
        // The connection may be made, but not one byte of the request may go to a process of
        // another user.
        EXPECT_EQ(stranger.received(), "");
    }
}

// An application listens there, so "not running" alone would mislead.
TEST_F(Launch, RuntimeDirectoryThatIsNotPrivateIsNamedBeforeTheLaunch) {
    install_app(home_app());
    SocketListener app(socket_path(), SocketListener::Behaviour::read_line_then_close);
    if (::chmod(runtime_dir_.c_str(), 0777) != 0) {
        FAIL() << "chmod " << runtime_dir_;
    }
    const RunResult result = run({project_});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "app started\n");
    // The reason comes first and the usual line after it. The launch goes ahead regardless, with
    // exit status 0.
    EXPECT_EQ(result.err, "Runtime directory " + runtime_dir_ +
                              " is not private (writable by other users), request not sent\n" + launching);
    EXPECT_EQ(recorded_args(), (Words{home_app(), "--cli-path", project_}));
    // Waits half a second before concluding that nothing was sent, so a message that arrives late
    // would still be seen.
    EXPECT_EQ(app.wait_for_messages(1, std::chrono::milliseconds(500)), Words{});
}

// Measures how long a run waits: run on its own, not beside other tests.
using LaunchTiming = Launch;

// The alias gives these tests a suite name of their own with the same fixture, so a filter can
// select or leave out the slow ones.
TEST_F(LaunchTiming, RequestTheApplicationDoesNotReadInTimeLaunches) {
    // A request larger than the socket's send buffer blocks until the send
    // timeout gives up on it.
    const std::string provider(120000, '\\');
    // Every backslash and quote doubles when escaped, so the two values of 120000 characters make
    // a request of over 480000 bytes. Each argument stays below the 128 KiB that Linux commonly
    // allows for a single one.
    const std::string model(120000, '"');
    const auto send_buffer = read_file_text("/proc/sys/net/core/wmem_default");
    // Twice the default buffer size is held against 480000 bytes. A default of 212992 gives 425984
    // and the test runs; anything above 240000 skips it, since the request might then fit without
    // blocking.
    if (!send_buffer || std::stoul(*send_buffer) * 2 > 4 * provider.size()) {
        GTEST_SKIP() << "send buffer too large for this request to block";
    }
    install_app(home_app());
    SocketListener app(socket_path(), SocketListener::Behaviour::never_read);
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = run({project_, "-p", provider, "-m", model});
    // One bound of silence for the whole request, not one per send call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, launching);
    EXPECT_EQ(recorded_args(),
              (Words{home_app(), "--cli-path", project_, "--cli-provider", provider, "--cli-model", model}));
}

// The request went out whole, so the application has it: the launcher
// leaves at the exchange's end, 10 s after it began to connect, and starts
// nothing.
TEST_F(LaunchTiming, ApplicationThatNeverStopsAnsweringIsLeftAtTheExchangesEnd) {
    install_app(home_app());
    SocketListener app(socket_path(), SocketListener::Behaviour::read_line_then_answer_slowly);
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = run({project_});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.exit_code, 0);
    // The bounds enclose the 10 s with room for clock differences and a slow machine. The lower
    // one also shows that a slow but steady answer does not make the launcher leave early.
    EXPECT_GE(elapsed, std::chrono::seconds(9));
    EXPECT_LT(elapsed, std::chrono::seconds(14));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // Only an undelivered request may start an application. Starting one here would open the
    // session twice.
    EXPECT_FALSE(recorded_args());
    EXPECT_EQ(app.wait_for_messages(1), Words{request(project_)});
}

TEST_F(Launch, RunningOutOfMemoryIsOneLineAndStatusOne) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#else
    install_app(home_app());
    // Long values are copied several times on the way to the request; under
    // the smallest limits those copies cannot be made.
    const std::string provider(120000, 'p');
    bool ran_out = false;
    // Which limit is too small depends on the build and the machine, so each one may end either
    // way, but only in the two ways checked below.
    for (const unsigned long mib : {2ul, 3ul, 4ul, 6ul, 8ul}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        RunOptions options;
        options.args = {project_, "-p", provider, "-m", provider};
        options.env = env();
        options.cwd = base_;
        // The shift turns MiB into bytes: 3 becomes 3145728.
        options.limits = {{RLIMIT_AS, mib << 20}};
        const RunResult result = run_program(VANTU_CLI, options);
        // An allocation failure that escaped as an uncaught exception, or a crash, would end the
        // process by a signal instead of an exit status.
        EXPECT_EQ(result.term_signal, 0);
        if (result.err == "Error: out of memory\n") {
            ran_out = true;
            EXPECT_EQ(result.exit_code, 1);
        } else {
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.err, launching);
        }
    }
    EXPECT_TRUE(ran_out) << "no limit was small enough to exercise running out of memory";
#endif
}

TEST_F(Launch, ApplicationIsNotWaitedFor) {
    make_dir(home_ + "/.local");
    make_dir(home_ + "/.local/bin");
    const std::string gate = base_ + "/gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Held open by the test, so the application blocks reading it until the
    // test writes, or ends when the test lets go of it.
    const int gate_fd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(gate_fd, 0);
    // The script first drops the standard streams it shares with the launcher, so that a still
    // running application does not hold the launcher's output open.
    write_file(home_app(),
               "#!/bin/sh\n"
               "exec >/dev/null 2>&1 </dev/null\n"
               "read line < '" + gate + "'\n"
               "echo \"$line\" > '" + record_ + "/finished'\n",
               0755);
    RunOptions options;
    options.args = {project_};
    options.env = env();
    options.timeout_seconds = 20;
    const RunResult result = run_program(VANTU_CLI, options);
    EXPECT_EQ(result.exit_code, 0) << "a launcher that waits for the application is killed at the timeout";
    EXPECT_EQ(result.err, launching);
    EXPECT_EQ(::write(gate_fd, "still running\n", 14), 14);
    // The shell creates the file before it writes the line: wait for the line.
    EXPECT_TRUE(wait_until([&] { return read_file_text(record_ + "/finished") == "still running\n"; }))
        << read_file_text(record_ + "/finished").value_or("no file");
    ::close(gate_fd);
}

TEST_F(Launch, NoCandidateOrOneThatCannotRun) {
    {
        SCOPED_TRACE("HOME unset");
        const RunResult result = run({project_}, {"PATH=/usr/bin:/bin", "TMPDIR=" + base_});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, launching + "Could not find Vantu. Is it installed?\n");
    }
    {
        SCOPED_TRACE("HOME not UTF-8");
        // A HOME that is not UTF-8 is treated as if it were unset, so the outcome is the same as
        // in the block before.
        const RunResult result = run({project_}, {"PATH=/usr/bin:/bin", "TMPDIR=" + base_, "HOME=\xff"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, launching + "Could not find Vantu. Is it installed?\n");
    }
    {
        SCOPED_TRACE("nothing below HOME");
        const RunResult result = run({project_});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, launching + "Could not find Vantu. Is it installed?\n");
    }
    make_dir(home_ + "/.local");
    make_dir(home_ + "/.local/bin");
    {
        SCOPED_TRACE("a directory");
        // The candidate exists, so it is chosen and only starting it fails. That is why the
        // message is a launch error and no longer the one about not finding Vantu.
        make_dir(home_app());
        const RunResult result = run({project_});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, launching + "Failed to launch Vantu: Permission denied (os error 13)\n");
        ::rmdir(home_app().c_str());
    }
    {
        SCOPED_TRACE("a file without execute permission");
        // Linux refuses to execute a file with no execute bit at all even for root, so this result
        // does not depend on who runs the test.
        write_file(home_app(), "#!/bin/sh\necho ran > '" + record_ + "/args'\n", 0644);
        const RunResult result = run({project_});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, launching + "Failed to launch Vantu: Permission denied (os error 13)\n");
    }
    {
        SCOPED_TRACE("a link to an executable");
        // Installed under another name first. The file from the previous block still occupies
        // home_app() and is unlinked to make room for the link.
        install_app(home_ + "/real-app");
        ::unlink(home_app().c_str());
        ASSERT_EQ(::symlink((home_ + "/real-app").c_str(), home_app().c_str()), 0);
        const RunResult result = run({project_});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, launching);
        // The recorded name is that of the link, so the launcher starts the candidate path as it
        // stands and does not resolve it.
        EXPECT_EQ(recorded_args(), (Words{home_app(), "--cli-path", project_}));
    }
}

// The fixed install locations, replaced inside a private mount namespace.
class InstalledLaunch : public Launcher {
protected:
    // The fixture derives from Launcher and not from Launch, so an application installed on the
    // machine does not skip these tests by itself: the mounts decide what the launcher finds in
    // the places they cover.
    void SetUp() override {
        VANTU_SKIP_WITHOUT_PRIVATE_TMP();
        // The launcher trusts /usr and / only as root's.
        if (!runs_see_root_as_root()) {
            GTEST_SKIP() << "the runs see root's folders as nobody's (a user namespace maps only this user): run as root";
        }
    }
    // Each pair is a directory of the test followed by the place it is mounted over, such as
    // {usr_bin, "/usr/bin"}. The mount hides everything that is otherwise in that place for the
    // duration of the run.
    RunResult run_with_mounts(std::vector<std::pair<std::string, std::string>> mounts) const {
        RunOptions options;
        options.args = {project_, "-p", "claude"};
        options.env = env();
        options.cwd = base_;
        options.bind_mounts = std::move(mounts);
        return run_program(VANTU_CLI, options);
    }
};

TEST_F(InstalledLaunch, DirectoryAtUsrBinIsChosenAndFails) {
    const std::string usr_bin = base_ + "/usr-bin";
    const std::string usr_local_bin = base_ + "/usr-local-bin";
    make_dir(usr_bin);
    make_dir(usr_bin + "/vantu");
    make_dir(usr_local_bin);
    install_app(usr_local_bin + "/vantu");
    install_app(home_app());
    // Two working applications stand further down the order, in /usr/local/bin and below HOME. The
    // launcher settles on the first candidate that exists, here a directory, and must not fall
    // back to them when it cannot be started.
    const RunResult result = run_with_mounts({{usr_bin, "/usr/bin"}, {usr_local_bin, "/usr/local/bin"}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, launching + "Failed to launch Vantu: Permission denied (os error 13)\n");
    EXPECT_FALSE(recorded_args());
}

TEST_F(InstalledLaunch, UsrLocalBinComesBeforeHome) {
    if (path_exists("/usr/bin/vantu")) {
        GTEST_SKIP() << "/usr/bin/vantu would be started first";
    }
    const std::string usr_local_bin = base_ + "/usr-local-bin";
    make_dir(usr_local_bin);
    install_app(usr_local_bin + "/vantu");
    install_app(home_app());
    const RunResult result = run_with_mounts({{usr_local_bin, "/usr/local/bin"}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, launching);
    // The first element is the path the script was started under, which tells this copy from the
    // identical one below HOME.
    EXPECT_EQ(recorded_args(), (Words{"/usr/local/bin/vantu", "--cli-path", project_, "--cli-provider", "claude"}));
}

}  // namespace
