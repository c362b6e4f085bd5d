// The hook forwarder run as a child process against real Unix-domain sockets
// in a temporary runtime directory.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "live_child.hpp"

namespace {

using namespace vantu::test;
using namespace std::string_literals;

// Runs the hook handler as a child process and checks what it leaves behind: bytes on the sockets,
// exact lines on standard error, the registry file and the debug log. The fixture gives each test
// its own root directory, with the runtime directory that holds sockets and registry inside it. A
// test first sets up listeners and registry text, then starts the handler with an event on
// standard input, and only then compares results. Expected text is built from the same helpers
// throughout, so a change in the handler's wording or byte counts shows up in many tests at once.
// One table-driven suite covers how registry lines are parsed, tried and pruned, and the last
// tests cover the log.
std::string decimal(long long value) { return std::to_string(value); }

class HookMode : public testing::Test {
protected:
    // Members are initialised in the order they are declared, so root_ has to stay first and
    // runtime_dir_ ahead of registry_, whose paths are built from them.
    HookMode()
        : runtime_dir_(root_ / ("vantu-" + decimal(getuid()))),
          registry_(runtime_dir_ + "/active-hook-sockets"),
          private_tmp_(root_ / "private-tmp") {
        make_dir(runtime_dir_, 0700);
        // The mode is that of a shared /tmp: anyone may create files, and the sticky bit limits
        // who may remove them.
        make_dir(private_tmp_, 01777);
    }

    // A skip raised in SetUp keeps the test body from running; the constructor has already made
    // the directories by then.
    void SetUp() override { VANTU_SKIP_WITHOUT_PRIVATE_TMP(); }

    // Most tests go through here. The extra variables are appended after the base environment, and
    // with no arguments given the handler starts in hook mode. Tests that need more options, such
    // as a closed standard error or a bind mount, fill in RunOptions themselves and must set
    // private_tmp again.
    RunResult run(const std::string& input, std::vector<std::string> extra_env = {},
                  std::vector<std::string> args = {}) {
        RunOptions options;
        options.args = std::move(args);
        options.env = base_env(root_.path(), root_.path());
        options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
        options.input = input;
        // Keep the fixed debug log path inside the test's own directory.
        options.private_tmp = private_tmp_;
        return run_program(VANTU_HOOK_HANDLER, options);
    }

    std::string socket_path(const std::string& name) const { return runtime_dir_ + "/" + name; }
    void write_registry(const std::string& text) { write_file(registry_, text); }
    std::string debug_log_path() const { return private_tmp_ + "/vantu-hook-debug.log"; }
    // What a run left in the runtime directory, but the lock file, which may
    // stay or go: a temporary file left shows here.
    std::vector<std::string> files_left() const {
        std::vector<std::string> files = list_dir(runtime_dir_);
        std::erase(files, "active-hook-sockets.lock");
        return files;
    }

    // The handler is expected to report the pid of this test process, which started it, so the
    // expected text can be computed here rather than read back from the output.
    static std::string pid_member() { return "\"claude_pid\":" + decimal(getpid()); }
    static std::string line(const std::string& text) { return "vantu-hook-handler: " + text + "\n"; }
    // The count printed includes the newline sent after the payload, hence the one added: a
    // payload of 5 bytes is reported as "sending 6 bytes". Callers pass the size without that
    // newline.
    static std::string sending(std::size_t payload_size, const std::string& path) {
        return line("sending " + std::to_string(payload_size + 1) + " bytes to " + path);
    }

    // Declared first, so it is also destroyed last, after the strings derived from it.
    TempDir root_;
    std::string runtime_dir_;
    std::string registry_;
    std::string private_tmp_;
};

TEST_F(HookMode, DeliversTrimmedEventWithClaudePidThenNewlineThenEndOfStream) {
    SocketListener app(socket_path("app.sock"));
    write_registry(app.path() + "\n");
    const std::string event = sample("pre-tool-use.json");  // ends in a newline
    // The member goes in right after the opening brace. substr(1) drops the event's own brace, and
    // a comma joins the two, so {"a":1} becomes {"claude_pid":N,"a":1}.
    const std::string payload = "{" + pid_member() + "," + vantu::test::split_lines(event)[0].substr(1);

    // White space on both sides shows that trimming happens before the splice; otherwise the brace
    // would not be the first byte.
    const RunResult result = run(" \t" + event + "\n\n");

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, sending(payload.size(), app.path()) + line("done, delivered to 1/1 socket(s)"));
    // Comparing the whole vector also checks that the event came as one message, not split or
    // repeated.
    EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{payload + "\n"});
    // With no failed target the registry must be left as it was.
    EXPECT_EQ(read_file_text(registry_), app.path() + "\n");
}

TEST_F(HookMode, PrettyPrintedEventKeepsItsLayoutAndNonAsciiText) {
    SocketListener app(socket_path("app.sock"));
    write_registry(app.path());
    const std::string event = sample("user-prompt-submit.json");
    // Only the newlines at the end are cut. Those inside the pretty-printed event stay, since the
    // handler must splice into the text and not reformat it.
    const std::string trimmed = event.substr(0, event.find_last_not_of('\n') + 1);

    const RunResult result = run(event);

    ASSERT_EQ(result.exit_code, 0);
    const std::string expected = "{" + pid_member() + "," + trimmed.substr(1) + "\n";
    EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{expected});
}

// A marked event carries vantu_ignore ahead of claude_pid. Near misses such as upper case, a
// leading space or a trailing invalid byte must be forwarded unmarked, the same as an unset
// variable.
TEST_F(HookMode, IgnoreMarkerOnlyForExactlyTrueOrOne) {
    SocketListener app(socket_path("app.sock"));
    write_registry(app.path());
    struct Case {
        std::vector<std::string> env;
        bool marked;
    };
    const std::vector<Case> cases = {
        {{"VANTU_IGNORE=true"}, true}, {{"VANTU_IGNORE=1"}, true},     {{"VANTU_IGNORE=TRUE"}, false},
        {{"VANTU_IGNORE=yes"}, false}, {{"VANTU_IGNORE="}, false},     {{"VANTU_IGNORE= 1"}, false},
        {{"VANTU_IGNORE=1\xFF"}, false}, {{}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(run(R"({"a":1})", cases[i].env).exit_code, 0);
        const std::string expected =
            cases[i].marked ? R"({"vantu_ignore":true,)" + pid_member() + R"(,"a":1})" + "\n"
                            : "{" + pid_member() + R"(,"a":1})" + "\n";
        // One listener serves all the cases and its messages pile up, so after case i there must
        // be i + 1 of them and the newest is at index i.
        const auto messages = app.wait_for_messages(i + 1);
        ASSERT_EQ(messages.size(), i + 1);
        EXPECT_EQ(messages[i], expected) << (cases[i].env.empty() ? "unset" : cases[i].env[0]);
    }
}

TEST_F(HookMode, InternalRunDoesNothingInEitherMode) {
    SocketListener app(socket_path("app.sock"));
    write_registry(app.path());
    // The empty argument list is hook mode and "statusline" is the other mode; the variable has to
    // stop both before they print, log or send.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"statusline"}}) {
        const RunResult result = run(R"({"a":1})", {"VANTU_INTERNAL=1"}, args);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(path_exists(debug_log_path()));
    // Any other value lets the run go on.
    const RunResult normal = run(R"({"a":1})", {"VANTU_INTERNAL=0"});
    // The payload is the member plus 8 bytes: the brace, the comma and the 6 bytes of "a":1} that
    // follow. The helper adds the newline.
    EXPECT_EQ(normal.err, sending(pid_member().size() + 8, app.path()) + line("done, delivered to 1/1 socket(s)"));
    // A total of one message also shows that the two internal runs above sent nothing.
    EXPECT_EQ(app.wait_for_messages(1).size(), 1u);
}

TEST_F(HookMode, BlankOrInvalidInputEndsSilently) {
    SocketListener app(socket_path("app.sock"));
    write_registry(app.path());
    // The third input is a no-break space and an ideographic space in UTF-8, so blank means
    // Unicode white space and not only ASCII. The fourth is shaped like JSON but holds a byte that
    // is not valid UTF-8.
    for (const std::string& input : {""s, " \n\t\r\n"s, "\xC2\xA0\xE3\x80\x80"s, "{\"a\":\"\xFF\"}"s}) {
        const RunResult result = run(input);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out + result.err, "") << testing::PrintToString(input);
    }
    EXPECT_FALSE(path_exists(debug_log_path()));
    EXPECT_TRUE(app.messages().empty());
}

// The status line argument has to match exactly: a trailing space or different case falls through
// to hook mode, and the event is delivered.
TEST_F(HookMode, SpecialStatusLineArgumentsChooseHookMode) {
    SocketListener app(socket_path("app.sock"));
    write_registry(app.path());
    for (const char* arg : {"statusline ", "StatusLine", "hook"}) {
        EXPECT_EQ(run("{}", {}, {arg}).exit_code, 0);
    }
    // An empty object gets the member without a comma, since {"claude_pid":N,} would not be valid
    // JSON.
    EXPECT_EQ(app.wait_for_messages(3), std::vector<std::string>(3, "{" + pid_member() + "}\n"));
}

// Typed by hand (a mistyped --help is hook mode too), the run says what it
// waits for before it reads; a pipe or a file gets no such line (the exact
// standard error of the other tests).
TEST_F(HookMode, TerminalOnStandardInputIsToldWhatIsReadBeforeTheRunWaits) {
    // A pseudo-terminal stands in for the keyboard: this end plays the person typing, and the
    // other end becomes the child's standard input. O_NOCTTY keeps it from becoming the test's
    // controlling terminal.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const int typed_at = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(typed_at, 0);
    const std::string hint = line(
        "reading a hook event from standard input, end it with Ctrl-D; this is the agent CLI's hook command (see "
        "--help)");
    {
        LiveChild run(VANTU_HOOK_HANDLER, {"--hlep"}, base_env(root_.path(), root_.path()), typed_at);
        // Nothing has been typed yet, so seeing the hint here proves it is printed before the read
        // blocks. Sending Ctrl-D first would leave that order untested.
        EXPECT_TRUE(run.wait_for([&] { return run.err() == hint; })) << run.err();
        // Ctrl-D on an empty line: end of input, nothing typed, nothing sent.
        EXPECT_EQ(::write(terminal, "\x04", 1), 1);
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_EQ(run.err(), hint);
        EXPECT_EQ(run.out(), "");
    }
    ::close(typed_at);
    ::close(terminal);
}

// One run of "hello" (no brace, so 6 bytes go out with the newline) against
// a registry and the sockets it names: what the run prints and what it
// leaves of the registry. "$R" stands for the runtime directory.
struct RegistryCase {
    std::string name;
    std::optional<std::string> registry;  // absent: no registry file
    struct Listener {
        std::string path;
        // Counts registry lines that reach this listener, not distinct paths: a socket listed
        // twice gets the event twice.
        std::size_t messages;  // how many events it gets
    };
    std::vector<Listener> listening = {};
    // The socket file exists but connecting fails, which is a different error from a missing file
    // and must be pruned as well.
    std::vector<std::string> refusing = {};  // bound sockets that refuse connections
    std::vector<std::string> err;       // each line after "vantu-hook-handler: "
    // Compared byte for byte, so it also tells a registry left alone from one rewritten with
    // trimmed lines.
    std::optional<std::string> after;   // the registry left; absent: no file
    bool runtime_dir = true;            // whether the runtime directory exists
};

// Lets GoogleTest show the case name instead of the raw bytes of the struct. It is found by
// argument-dependent lookup, so it has to stay in the namespace of RegistryCase.
void PrintTo(const RegistryCase& c, std::ostream* out) { *out << c.name; }

// These strings are copied into the table below during start-up. Initialisation follows the order
// of definition, so they have to stay above it.
const std::string fallback = "registry empty or absent, falling back to legacy hooks.sock";
const std::string no_legacy = "could not connect to $R/hooks.sock: No such file or directory (os error 2) (skipping)";
// Expected only when a registry file was there and no live target remains; it then takes the place
// of the "removed N stale socket(s)" line.
const std::string emptied = "registry now empty, removed file";

// The total in the last line counts the targets tried: non-blank registry lines with duplicates
// included, or 1 for the legacy fallback. In the mixed case four lines are tried, live.sock takes
// two events and two targets fail, giving "removed 2" and "2/4". The rewritten file keeps order
// and duplicates, with blank lines and surrounding white space gone and a newline after each path.
const RegistryCase registry_cases[] = {
    {.name = "NoRegistryFallsBackToTheLegacySocket",
     .registry = std::nullopt,
     .err = {fallback, no_legacy, "done, delivered to 0/1 socket(s)"},
     .after = std::nullopt},
    {.name = "NoRuntimeDirectoryFallsBackToTheLegacySocketInIt",
     .registry = std::nullopt,
     .err = {fallback, no_legacy, "done, delivered to 0/1 socket(s)"},
     .after = std::nullopt,
     .runtime_dir = false},
    {.name = "BlankRegistryFallsBackToALiveLegacySocketAndIsKept",
     .registry = " \n\r\n",
     .listening = {{"$R/hooks.sock", 1}},
     .err = {fallback, "sending 6 bytes to $R/hooks.sock", "done, delivered to 1/1 socket(s)"},
     .after = " \n\r\n"},
    {.name = "BlankRegistryIsDeletedWhenTheLegacySocketFails",
     .registry = "  \n\n",
     .err = {fallback, no_legacy, emptied, "done, delivered to 0/1 socket(s)"},
     .after = std::nullopt},
    {.name = "InvalidUtf8RegistryIsTreatedAsMissingAndKept",
     .registry = "/a.sock\n\xFF\n",
     .err = {fallback, no_legacy, "done, delivered to 0/1 socket(s)"},
     .after = "/a.sock\n\xFF\n"},
    {.name = "MixedTargetsAreTriedInOrderAndFailuresPruned",
     .registry = "  $R/live.sock  \r\n\n$R/missing.sock\n$R/refusing.sock\n$R/live.sock",
     .listening = {{"$R/live.sock", 2}},
     .refusing = {"$R/refusing.sock"},
     .err = {"sending 6 bytes to $R/live.sock",
             "could not connect to $R/missing.sock: No such file or directory (os error 2) (skipping)",
             "could not connect to $R/refusing.sock: Connection refused (os error 111) (skipping)",
             "sending 6 bytes to $R/live.sock", "removed 2 stale socket(s) from registry",
             "done, delivered to 2/4 socket(s)"},
     .after = "$R/live.sock\n$R/live.sock\n"},
    // White space only at a line's end: a CR LF file, a trailing blank or
    // tab, a no-break space.
    {.name = "WhiteSpaceOnlyAtTheEndOfALineIsTrimmed",
     .registry = "$R/live.sock\r\n$R/live.sock \n$R/missing.sock\t\n$R/live.sock\xC2\xA0\n",
     .listening = {{"$R/live.sock", 3}},
     .err = {"sending 6 bytes to $R/live.sock", "sending 6 bytes to $R/live.sock",
             "could not connect to $R/missing.sock: No such file or directory (os error 2) (skipping)",
             "sending 6 bytes to $R/live.sock", "removed 1 stale socket(s) from registry",
             "done, delivered to 3/4 socket(s)"},
     .after = "$R/live.sock\n$R/live.sock\n$R/live.sock\n"},
    {.name = "EveryTargetFailingDeletesTheRegistry",
     .registry = "$R/a.sock\n$R/b.sock\n$R/a.sock//\n",
     .err = {"could not connect to $R/a.sock: No such file or directory (os error 2) (skipping)",
             "could not connect to $R/b.sock: No such file or directory (os error 2) (skipping)",
             "could not connect to $R/a.sock//: No such file or directory (os error 2) (skipping)", emptied,
             "done, delivered to 0/3 socket(s)"},
     .after = std::nullopt},
    // "$R//live.sock/" fails (not a directory) while "$R/live.sock" and
    // "$R/./live.sock" reach the same live socket: only the failing spelling
    // goes, every line of it.
    {.name = "FailingSpellingOfALiveSocketRemovesOnlyItsOwnLines",
     .registry = "$R/live.sock\n$R//live.sock/\n$R/./live.sock\n$R//live.sock/\n",
     .listening = {{"$R/live.sock", 2}},
     .err = {"sending 6 bytes to $R/live.sock",
             "could not connect to $R//live.sock/: Not a directory (os error 20) (skipping)",
             "sending 6 bytes to $R/./live.sock",
             "could not connect to $R//live.sock/: Not a directory (os error 20) (skipping)",
             "removed 2 stale socket(s) from registry", "done, delivered to 2/4 socket(s)"},
     .after = "$R/live.sock\n$R/./live.sock\n"},
    {.name = "NulInSocketPathIsSkippedAndPruned",
     .registry = "$R/a\0b.sock\n"s,
     // The NUL is written out, as every control byte on a terminal.
     .err = {"invalid socket name for $R/a\\x00b.sock: filesystem paths cannot contain interior nuls (skipping)",
             emptied, "done, delivered to 0/1 socket(s)"},
     .after = std::nullopt},
};

class HookModeRegistry : public HookMode, public testing::WithParamInterface<RegistryCase> {
protected:
    // The search resumes after the inserted path, so inserted text is never scanned again. The
    // string's length is kept, so a NUL inside a registry line survives.
    std::string expand(std::string text) const {
        for (std::size_t at = 0; (at = text.find("$R", at)) != std::string::npos; at += runtime_dir_.size()) {
            text.replace(at, 2, runtime_dir_);
        }
        return text;
    }
};

TEST_P(HookModeRegistry, RunPrintsItsRoundAndLeavesTheRegistryPruned) {
    const RegistryCase& c = GetParam();
    if (c.registry) {
        write_registry(expand(*c.registry));
    }
    std::vector<std::unique_ptr<SocketListener>> listeners;
    std::vector<std::string> sockets;  // the files the test made in the runtime directory
    for (const RegistryCase::Listener& listener : c.listening) {
        listeners.push_back(std::make_unique<SocketListener>(expand(listener.path)));
        // Cuts the three characters of "$R/", leaving the bare file name that a directory listing
        // shows.
        sockets.push_back(listener.path.substr(3));
    }
    std::vector<std::unique_ptr<BoundSocket>> refusing;
    for (const std::string& path : c.refusing) {
        refusing.push_back(std::make_unique<BoundSocket>(expand(path)));
        sockets.push_back(path.substr(3));
    }
    if (!c.runtime_dir) {
        // rmdir works only on an empty directory, so a case without a runtime directory cannot
        // have a registry or sockets.
        ASSERT_EQ(::rmdir(runtime_dir_.c_str()), 0);
    }

    const RunResult result = run("hello");

    EXPECT_EQ(result.exit_code, 0);
    std::string expected_err;
    for (const std::string& text : c.err) {
        // The lines are joined in table order and compared as a whole, so an extra, missing or
        // reordered line fails the case.
        expected_err += line(expand(text));
    }
    EXPECT_EQ(result.err, expected_err);
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        EXPECT_EQ(listeners[i]->wait_for_messages(c.listening[i].messages),
                  std::vector<std::string>(c.listening[i].messages, "hello\n"))
            << listeners[i]->path();
    }
    // An absent optional on either side means no file, which keeps a deleted registry apart from
    // an empty one.
    EXPECT_EQ(read_file_text(registry_), c.after ? std::optional(expand(*c.after)) : std::nullopt);
    if (!c.runtime_dir) {
        // A run that finds no runtime directory must not create it.
        EXPECT_FALSE(path_exists(runtime_dir_));
        return;
    }
    // Pruning takes a line out of the registry but leaves the socket file, so the refusing sockets
    // are expected here too.
    std::vector<std::string> expected_files = sockets;
    if (c.after) {
        expected_files.push_back("active-hook-sockets");
    }
    // The vectors are compared in order, so the expected names are sorted first.
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(files_left(), expected_files);
}

// GoogleTest takes these names as part of the test name, so each must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HookModeRegistry, testing::ValuesIn(registry_cases),
                         [](const testing::TestParamInfo<RegistryCase>& info) { return info.param.name; });

TEST_F(HookMode, RewriteKeepsModeAndLeavesNoTemporaryFile) {
    SocketListener live(socket_path("live.sock"));
    // The dead path forces a rewrite; with the live one alone there would be nothing to prune and
    // the mode would prove nothing.
    write_registry(live.path() + "\n" + socket_path("dead.sock") + "\n");
    // Set explicitly, because the mode a file is created with depends on the umask.
    chmod(registry_.c_str(), 0640);
    ASSERT_EQ(run("{}").exit_code, 0);
    struct stat status {};
    ASSERT_EQ(stat(registry_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(files_left(), (std::vector<std::string>{"active-hook-sockets", "live.sock"}));
}

// An application that takes the connection and closes it early (one that
// caps what it reads, say) is alive: reported, not delivered, not pruned.
TEST_F(HookMode, PeerThatHangsUpMidWriteIsReportedNotFatalAndStaysRegistered) {
    SocketListener closing(socket_path("closing.sock"), SocketListener::Behaviour::accept_then_close);
    write_registry(closing.path());
    // Larger than the socket buffer, so the write is still going when the
    // peer closes.
    const std::string event = "{\"blob\":\"" + std::string(8 << 20, 'x') + "\"}";
    const RunResult result = run(event);
    EXPECT_EQ(result.exit_code, 0);
    // Writing to a closed socket raises SIGPIPE, which kills a process by default. Zero shows the
    // handler ended by itself.
    EXPECT_EQ(result.term_signal, 0);
    const std::vector<std::string> lines = split_lines(result.err);
    ASSERT_EQ(lines.size(), 3u) << result.err;
    // The extra byte is the comma between the spliced member and the rest of the event.
    EXPECT_EQ(lines[0] + "\n", sending(event.size() + pid_member().size() + 1, closing.path()));
    // Which error the writer sees depends on the state of the connection when the peer closes, so
    // both are accepted.
    EXPECT_TRUE(lines[1] == "vantu-hook-handler: write_all failed for " + closing.path() + ": Broken pipe (os error 32)" ||
                lines[1] == "vantu-hook-handler: write_all failed for " + closing.path() +
                                ": Connection reset by peer (os error 104)")
        << lines[1];
    EXPECT_EQ(lines[2], "vantu-hook-handler: done, delivered to 0/1 socket(s)");
    // The registry had no newline at its end and still has none, so it was not rewritten.
    EXPECT_EQ(read_file_text(registry_), closing.path());
}

// On Linux sun_path holds 108 bytes. A path of exactly that length leaves no room for a
// terminating NUL and must still work; one byte more is refused before any connection and pruned
// like a dead socket.
TEST_F(HookMode, SocketPathOf108BytesIsUsedAndOf109IsRejected) {
    const std::string prefix = runtime_dir_ + "/";
    // The lengths below are unsigned, so a long temporary directory would make the subtraction
    // wrap around. The 5 is the length of ".sock"; with a prefix of 40 bytes, 63 letters fill the
    // path to 108.
    ASSERT_LT(prefix.size() + 5, 108u);
    const std::string path108 = prefix + std::string(108 - prefix.size() - 5, 'p') + ".sock";
    const std::string path109 = prefix + std::string(109 - prefix.size() - 5, 'q') + ".sock";
    ASSERT_EQ(path108.size(), 108u);
    ASSERT_EQ(path109.size(), 109u);
    SocketListener app(path108);
    write_registry(path108 + "\n" + path109 + "\n");

    const RunResult result = run("{}");

    EXPECT_EQ(result.err,
              sending(("{" + pid_member() + "}").size(), path108) +
                  line("could not connect to " + path109 +
                       ": local socket name length exceeds capacity of sun_path of sockaddr_un (skipping)") +
                  line("removed 1 stale socket(s) from registry") + line("done, delivered to 1/2 socket(s)"));
    EXPECT_EQ(app.wait_for_messages(1).size(), 1u);
    EXPECT_EQ(read_file_text(registry_), path108 + "\n");
}

// Nothing a run does needs /proc (a chroot, a sandbox): it reaches the
// runtime directory's sockets, prunes a dead one and leaves no file behind.
TEST_F(HookMode, WithoutProcSocketsAreReachedAndTheRegistryPruned) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers need /proc";
#endif
    SocketListener app(socket_path("app.sock"));
    const std::string dead = socket_path("dead.sock");
    write_registry(app.path() + "\n" + dead + "\n");
    // An empty directory mounted over /proc hides it from the child only through the options built
    // here.
    const std::string no_proc = root_ / "no-proc";
    make_dir(no_proc);
    RunOptions options;
    options.env = base_env(root_.path(), root_.path());
    options.input = R"({"a":1})";
    options.private_tmp = private_tmp_;
    options.bind_mounts = {{no_proc, "/proc"}};
    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);
    const std::string payload = "{" + pid_member() + R"(,"a":1})";
    EXPECT_EQ(result.err, sending(payload.size(), app.path()) +
                              line("could not connect to " + dead + ": No such file or directory (os error 2) (skipping)") +
                              line("removed 1 stale socket(s) from registry") + line("done, delivered to 1/2 socket(s)"));
    EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{payload + "\n"});
    EXPECT_EQ(read_file_text(registry_), app.path() + "\n");
    EXPECT_EQ(files_left(), (std::vector<std::string>{"active-hook-sockets", "app.sock"}));
}

// The socket accepts connections, but the handler must check who is at the other end before it
// writes. The foreign line comes first, so the refusal is also shown not to stop the next target.
TEST_F(HookMode, ListenerOfAnotherUserIsRefused) {
    VANTU_SKIP_WITHOUT_OTHER_USERS();
    const std::string path = socket_path("foreign.sock");
    ListenerProcess foreign(path, 65534);
    SocketListener own(socket_path("own.sock"));
    write_registry(path + "\n" + own.path() + "\n");

    const RunResult result = run(R"({"secret":"prompt"})");

    EXPECT_EQ(result.err,
              line("could not connect to " + path + ": peer runs as uid 65534, neither this user nor root (skipping)") +
                  sending(("{" + pid_member() + R"(,"secret":"prompt"})").size(), own.path()) +
                  line("removed 1 stale socket(s) from registry") + line("done, delivered to 1/2 socket(s)"));
    EXPECT_EQ(own.wait_for_messages(1).size(), 1u);
    // Not one byte of the event may reach the other user's process, not even a partial write.
    EXPECT_EQ(foreign.received(), "");
    EXPECT_EQ(read_file_text(registry_), own.path() + "\n");
}

// With descriptor 2 closed, the next file or socket opened can be given that number, and
// diagnostics would then be written into the event stream. The exact comparison of the message
// would catch such stray text.
TEST_F(HookMode, ClosedStandardErrorNeverReachesTheSocket) {
    SocketListener app(socket_path("app.sock"));
    write_registry(app.path());
    RunOptions options;
    options.env = base_env(root_.path(), root_.path());
    options.input = R"({"a":1})";
    options.close_stderr = true;
    options.private_tmp = private_tmp_;
    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{"{" + pid_member() + R"(,"a":1})" + "\n"});
}

using DebugLog = HookMode;

TEST_F(DebugLog, AppendsOneRecordPerEventBeforeAnySplice) {
    // The clock is read on both sides of the runs, so the stamps are checked against a range and
    // not a guessed value.
    const long long before = std::time(nullptr);
    run("  {}  \n");
    run(sample("stop.json"));
    const long long after = std::time(nullptr);

    const auto log = read_file_text(debug_log_path());
    ASSERT_TRUE(log.has_value());
    const std::vector<std::string> lines = split_lines(*log);
    // A record is three lines: header, trimmed event and a blank line. Two runs give six, with
    // headers at 0 and 3.
    ASSERT_EQ(lines.size(), 6u) << *log;
    for (const std::size_t header : {0u, 3u}) {
        ASSERT_EQ(lines[header].substr(0, 4), "--- ");
        ASSERT_EQ(lines[header].substr(lines[header].size() - 4), " ---");
        // Parsing starts after "--- " and stops at the space before the closing dashes.
        const long long stamp = std::stoll(lines[header].substr(4));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
    // The log holds the event without claude_pid, though the surrounding white space is already
    // gone.
    EXPECT_EQ(lines[1], "{}");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[4] + "\n", sample("stop.json"));
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(log->back(), '\n');

    struct stat status {};
    ASSERT_EQ(stat(debug_log_path().c_str(), &status), 0);
    // Events can hold prompt text, so the log is readable and writable by its owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(DebugLog, FifoPlantedAtTheLogPathDoesNotHoldTheRunUp) {
    ASSERT_EQ(mkfifo(debug_log_path().c_str(), 0666), 0);
    if (other_users_available()) {
        // Where the test may change ownership, the FIFO belongs to someone else; otherwise it
        // stays the user's own, and the run must not hang either way.
        ASSERT_EQ(chown(debug_log_path().c_str(), 65534, 65534), 0);
    }
    SocketListener app(socket_path("app.sock"));
    write_registry(app.path());
    const RunResult result = run("{}");  // would block in open without a reader
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(app.wait_for_messages(1).size(), 1u);
}

// Checks two things at the log path that must not be written to: a regular file of another user,
// then a symbolic link to a file elsewhere. In both cases the run still exits with 0.
TEST_F(DebugLog, LogOwnedByAnotherUserOrSymlinkedIsLeftAlone) {
    VANTU_SKIP_WITHOUT_OTHER_USERS();
    write_file(debug_log_path(), "planted\n", 0666);
    ASSERT_EQ(chown(debug_log_path().c_str(), 65534, 65534), 0);
    SocketListener app(socket_path("app.sock"));
    write_registry(app.path());
    EXPECT_EQ(run("{}").exit_code, 0);
    EXPECT_EQ(read_file_text(debug_log_path()), "planted\n");
    EXPECT_EQ(app.wait_for_messages(1).size(), 1u);  // forwarding goes on

    ASSERT_EQ(unlink(debug_log_path().c_str()), 0);
    const std::string target = root_ / "elsewhere";
    write_file(target, "");
    ASSERT_EQ(symlink(target.c_str(), debug_log_path().c_str()), 0);
    EXPECT_EQ(run("{}").exit_code, 0);
    // The target is still empty, so the link was not followed for the append.
    EXPECT_EQ(read_file_text(target), "");
}

}  // namespace
