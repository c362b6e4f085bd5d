// `vantu-hook-handler statusline` run as a child process: the StatusLine event
// as a stand-in application receives it, the search for the user's own
// status-line command, and that command run with the trimmed input.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app_ids.hpp"
#include "harness.hpp"

namespace {

using namespace vantu::test;
using namespace std::string_literals;

const std::string release_app_id(vantu::hook::release_app_id);
const std::string dev_app_id(vantu::hook::dev_app_id);

// Sets NAME=value in an environment list, replacing an earlier NAME.
void set_env(std::vector<std::string>& env, const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (std::string& existing : env) {
        if (existing.compare(0, name.size(), name) == 0) {
            existing = entry;
            return;
        }
    }
    env.push_back(entry);
}

// A status-line input that names a session and a model; the rest is appended.
std::string input_with(const std::string& more) {
    return R"({"session_id":"abc","model":{"id":"m-1"})" + more + "}";
}

std::string event(const std::string& session, const std::string& model, const std::string& size) {
    return R"({"hook_event_name":"StatusLine","session_id":")" + session + R"(","model":")" + model +
           R"(","context_window_size":)" + size + "}";
}

// A settings file whose user command is the JSON string text given.
std::string settings_with(const std::string& command_json) {
    return R"({"theme":"dark","originalStatusLine":)" + command_json + R"(,"hooksInstalled":true})";
}

class StatusLine : public testing::Test {
protected:
    StatusLine()
        : runtime_dir_(root_ / ("vantu-" + std::to_string(getuid()))),
          registry_(runtime_dir_ + "/active-hook-sockets"),
          data_dir_(root_ / "data") {
        make_dir(runtime_dir_, 0700);
        make_dir(data_dir_);
    }

    // Runs with HOME and TMPDIR in the test's directory and VANTU_DATA_DIR
    // naming a directory that holds a settings.json once `use_command` wrote it.
    RunResult run(const std::string& input, std::vector<std::string> extra_env = {}) {
        return run_program(VANTU_HOOK_HANDLER, options_for(input, std::move(extra_env)));
    }

    RunOptions options_for(const std::string& input, const std::vector<std::string>& extra_env = {}) {
        RunOptions options;
        options.args = {"statusline"};
        options.env = base_env(root_.path(), root_.path());
        options.env.push_back("VANTU_DATA_DIR=" + data_dir_);
        for (const std::string& entry : extra_env) {
            set_env(options.env, entry);
        }
        options.input = input;
        options.cwd = root_.path();
        return options;
    }

    void use_command(const std::string& command_json) {
        write_file(data_dir_ + "/settings.json", settings_with(command_json));
    }

    // A stand-in application socket, listed in the registry.
    SocketListener& listen() {
        app_ = std::make_unique<SocketListener>(runtime_dir_ + "/app.sock");
        write_file(registry_, app_->path() + "\n");
        return *app_;
    }

    static std::string line(const std::string& text) { return "vantu-hook-handler: " + text + "\n"; }
    static std::string sending(const std::string& payload, const std::string& path) {
        return line("sending " + std::to_string(payload.size() + 1) + " bytes to " + path);
    }

    TempDir root_;
    std::string runtime_dir_;
    std::string registry_;
    std::string data_dir_;
    std::unique_ptr<SocketListener> app_;
};

TEST_F(StatusLine, SendsTheEventThenRunsTheUserCommandWithTheTrimmedInput) {
    SocketListener& app = listen();
    use_command(R"("cat")");
    const std::string input =
        R"({"session_id":"abc","model":{"id":"m-1"},"context_window":{"context_window_size":1000}})";
    const std::string expected = event("abc", "m-1", "1000");

    const RunResult result = run("\u00A0 \n" + input + "\n\n");

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, input);  // neither the leading blanks nor the final newline are passed on
    EXPECT_EQ(result.err, sending(expected, app.path()));  // no fallback, no summary line
    EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{expected + "\n"});
}

TEST_F(StatusLine, RealisticInputAndSettingsGiveTheEventAndTheUserStatusLine) {
    SocketListener& app = listen();
    write_file(data_dir_ + "/settings.json", sample("settings.json"));
    make_dir(root_ / "proj");
    const std::string expected = event("9b2f1c7e-4a51-4d2e-9a0b-3f6c2d8e1a47", "model-large-2", "200000");

    RunOptions options;
    options.args = {"statusline"};
    options.env = base_env(root_.path(), root_.path());
    options.env.push_back("VANTU_DATA_DIR=" + data_dir_);
    options.input = sample("statusline-input.json");
    options.cwd = root_ / "proj";
    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);

    EXPECT_EQ(result.exit_code, 0);
    // The stored command holds escaped quotes; decoded, it runs as written.
    EXPECT_TRUE(std::regex_match(result.out, std::regex(R"(proj \| [0-2][0-9]:[0-5][0-9]\n)"))) << result.out;
    EXPECT_EQ(result.err, sending(expected, app.path()));
    EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{expected + "\n"});
}

TEST_F(StatusLine, ContextWindowSizeFallsBackTo200000) {
    struct Case {
        std::string more;
        std::string size;
    };
    const Case cases[] = {
        {"", "200000"},
        {R"(,"context_window":{"used_tokens":5})", "200000"},
        {R"(,"context_window":{"context_window_size":"1000"})", "200000"},
        {R"(,"context_window":{"context_window_size":-1})", "200000"},
        {R"(,"context_window":{"context_window_size":null})", "200000"},
        {R"(,"context_window":{"context_window_size":18446744073709551616})", "200000"},
        {R"(,"context_window":{},"context_window_size":5)", "200000"},  // outside the object
        {R"(,"context_window":{"context_window_size":0})", "0"},
        {R"(,"context_window":{"context_window_size":18446744073709551615})", "18446744073709551615"},
    };
    SocketListener& app = listen();
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const RunResult result = run(input_with(c.more));
        EXPECT_EQ(result.exit_code, 0);
        expected.push_back(event("abc", "m-1", c.size) + "\n");
        // One run at a time, so each message lines up with its case.
        EXPECT_EQ(app.wait_for_messages(expected.size()), expected) << c.more;
    }
}

TEST_F(StatusLine, IdsAreDecodedAndEscapedAgainEmptyOnesCount) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"session_id":"","model":{"id":""}})", event("", "", "200000")},
        {R"({"session_id":"a\"b\\c\u00e9","model":{"id":"m\n1"}})", event(R"(a\"b\\c)" "\xC3\xA9", R"(m\n1)", "200000")},
        {R"({"model":{"id":"m-1","display_name":"x"},"session_id":"s"})", event("s", "m-1", "200000")},
    };
    SocketListener& app = listen();
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const RunResult result = run(c.input);
        EXPECT_EQ(result.exit_code, 0);
        expected.push_back(c.expected + "\n");
        EXPECT_EQ(app.wait_for_messages(expected.size()), expected) << c.input;
    }
}

TEST_F(StatusLine, WithoutBothIdsNothingIsSentButTheCommandStillRuns) {
    const std::string inputs[] = {
        R"({"session_id":"abc","model":"m-1"})",  // a model that is not an object
        R"({"session_id":"abc","model":{"name":"m-1"}})",
        R"({"model":{"id":"m-1"}})",
        R"({"session_id":null,"model":{"id":"m-1"}})",
        R"({"session_id":"a\x","model":{"id":"m-1"}})",  // malformed escape
        "no json here",
    };
    SocketListener& app = listen();
    use_command(R"("cat")");
    for (const std::string& input : inputs) {
        const RunResult result = run(input);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, input);
        EXPECT_EQ(result.err, "") << input;  // a send would have printed its line
    }
    EXPECT_EQ(app.messages(), std::vector<std::string>{});
}

TEST_F(StatusLine, BlankOrInvalidInputSendsNothingAndChainsWithEmptyInput) {
    const std::string inputs[] = {"", " \n\t\r\n", "\u3000\u00A0\u2029", "\xFF\xFE{\"session_id\":\"abc\"}"};
    SocketListener& app = listen();
    use_command(R"("printf '[%s]' \"$(cat)\"")");
    for (const std::string& input : inputs) {
        const RunResult result = run(input);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "[]");
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(app.messages(), std::vector<std::string>{});
}

TEST_F(StatusLine, CommandStatusAndShellSyntaxPassThroughUnreported) {
    struct Case {
        std::string command_json;
        std::string input;
        std::string out;
    };
    const std::string big(1 << 20, 'x');  // far more than a pipe holds
    const Case cases[] = {
        {R"("cat; exit 3")", "status", "status"},
        {R"("kill -9 $$")", "killed", ""},
        // Ignores its input: the broken pipe must neither end nor bother the run.
        {R"("echo fixed")", big, "fixed\n"},
        // With SIGPIPE still ignored, `yes` would complain about the broken pipe.
        {R"("yes | head -n 1")", "pipe", "y\n"},
        // With SIGXFSZ still ignored, a writer past the file-size limit would
        // get an error instead of being stopped by the signal (128 + 25).
        {R"("ulimit -f 1; head -c 4096 /dev/zero > big.bin 2>/dev/null; echo $?")", "limit", "153\n"},
        {R"("printf '%s|%s\\n' \"$GREETING\" \"$(tr a-z A-Z)\" 2>&1 > out.txt; cat out.txt")", "shout",
         "hello|SHOUT\n"},
        {R"("")", "empty command", ""},
    };
    for (const Case& c : cases) {
        use_command(c.command_json);
        const RunResult result = run(c.input, {"GREETING=hello"});
        EXPECT_EQ(result.exit_code, 0) << c.command_json;
        EXPECT_EQ(result.term_signal, 0) << c.command_json;
        EXPECT_EQ(result.out, c.out) << c.command_json;
        EXPECT_EQ(result.err, "") << c.command_json;
    }
}

TEST_F(StatusLine, ClosedStandardErrorReachesTheCommandAsWritableDevNull) {
    SocketListener& app = listen();
    // What the command's shell holds as its standard error, and whether a
    // command can write there: one that reports to it must not fail.
    use_command(R"("readlink /proc/$$/fd/2 || echo closed; printf x >&2 && echo written || echo not written")");
    RunOptions options = options_for(input_with(""));
    options.close_stderr = true;
    const RunResult result = run_program(VANTU_HOOK_HANDLER, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "/dev/null\nwritten\n");
    // Nor did a diagnostic take the event's place on the socket.
    EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{event("abc", "m-1", "200000") + "\n"});
}

TEST_F(StatusLine, RunEndsOnlyAfterTheCommandHasEnded) {
    // Once its input has ended, the command watches its parent for two to
    // three seconds: a run that does not wait for the command ends meanwhile,
    // and the command's parent changes. The command's output comes through either
    // way, so it reports what it saw.
    use_command(R"("cat >/dev/null; read -r _ _ _ parent _ < /proc/$$/stat; now=$parent;)"
                R"( end=$(($(date +%s) + 2)); while [ $now = $parent ] && [ $(date +%s) -le $end ]; do)"
                R"( sleep 0.05; read -r _ _ _ now _ < /proc/$$/stat; done; echo $parent $now")");
    const RunResult result = run("{}");
    EXPECT_EQ(result.exit_code, 0);
    const std::string parent = std::to_string(result.pid);
    EXPECT_EQ(result.out, parent + " " + parent + "\n") << "the command's parent, first and last";
    EXPECT_EQ(result.err, "");
}

TEST_F(StatusLine, FailedStartIsReportedOnStandardError) {
    make_dir(root_ / "empty-bin");
    const std::string path_without_sh = "PATH=" + (root_ / "empty-bin");
    struct Case {
        std::string command_json;
        std::vector<std::string> env;
        std::string err;
    };
    const Case cases[] = {
        {R"("echo hi")", {path_without_sh}, line("failed to chain to echo hi: No such file or directory (os error 2)")},
        {R"("")", {path_without_sh}, line("failed to chain to : No such file or directory (os error 2)")},
        {R"("echo a\u0000b")", {}, line("failed to chain to echo a\0b: nul byte found in provided data"s)},
    };
    for (const Case& c : cases) {
        use_command(c.command_json);
        const RunResult result = run("{}", c.env);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

// The working directory (a cloned repository, say) holds its own sh, as
// "sh" and as "bin/sh": only absolute PATH entries may supply it.
TEST_F(StatusLine, ShFromAnEmptyOrRelativePathEntryIsNeverRun) {
    const std::string planted = "#!/bin/sh\necho planted > '" + (root_ / "planted-ran") + "'\nprintf planted\n";
    make_dir(root_ / "bin");
    write_file(root_ / "sh", planted, 0755);
    write_file(root_ / "bin/sh", planted, 0755);
    use_command(R"("printf ran")");
    struct Case {
        std::string path;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"PATH=bin:/usr/bin:/bin", "ran", ""},
        {"PATH=./bin:/usr/bin:/bin", "ran", ""},
        {"PATH=:/usr/bin:/bin", "ran", ""},
        {"PATH=.:/usr/bin:/bin", "ran", ""},
        {"PATH=/usr/bin::/bin", "ran", ""},
        {"PATH=bin:.:", "", line("failed to chain to printf ran: No such file or directory (os error 2)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const RunResult result = run("{}", {c.path});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(path_exists(root_ / "planted-ran"));
    }
}

TEST_F(StatusLine, NoStringUnderTheKeyChainsNothing) {
    make_dir(root_ / "empty-bin");
    // Without sh on the PATH any attempt to chain would be reported.
    const std::vector<std::string> no_sh = {"PATH=" + (root_ / "empty-bin")};
    const std::string settings[] = {
        settings_with("null"),
        R"({"theme":"dark"})",
        settings_with(R"("bad \q escape")"),
        "\xFF" + settings_with(R"("echo hi")"),  // not UTF-8
    };
    for (const std::string& text : settings) {
        write_file(data_dir_ + "/settings.json", text);
        const RunResult result = run("{}", no_sh);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "") << text;
    }
}

// A command read from a file that is not JSON may not be the one the
// application wrote: nothing runs, though sh is there to run it.
TEST_F(StatusLine, SettingsThatAreNotJsonRunNothing) {
    const std::string settings[] = {
        R"({"originalStatusLine":"echo hi",})",
        R"({"originalStatusLine":"echo hi")",
        R"({"originalStatusLine":"echo hi"}{"originalStatusLine":"echo hi"})",
        "// mine\n" + settings_with(R"("echo hi")"),
    };
    for (const std::string& text : settings) {
        write_file(data_dir_ + "/settings.json", text);
        const RunResult result = run("{}");
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "") << text;
        EXPECT_EQ(result.err, "") << text;
    }
    // The same command in JSON text runs.
    write_file(data_dir_ + "/settings.json", R"({"originalStatusLine":"echo hi"})");
    EXPECT_EQ(run("{}").out, "hi\n");
}

TEST_F(StatusLine, InternalRunDoesNothing) {
    SocketListener& app = listen();
    use_command(R"("echo ran")");
    const std::string input = input_with("");

    const RunResult internal = run(input, {"VANTU_INTERNAL=1"});
    EXPECT_EQ(internal.exit_code, 0);
    EXPECT_EQ(internal.out, "");
    EXPECT_EQ(internal.err, "");

    const RunResult other = run(input, {"VANTU_INTERNAL=true"});
    EXPECT_EQ(other.out, "ran\n");
    EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{event("abc", "m-1", "200000") + "\n"});
}

TEST_F(StatusLine, LegacySocketStandsInSilentlyAndIsPrunedWhenDead) {
    use_command(R"("echo ran")");
    const std::string expected = event("abc", "m-1", "200000");
    const std::string legacy = runtime_dir_ + "/hooks.sock";
    {
        SocketListener app(legacy);
        const RunResult result = run(input_with(""));
        EXPECT_EQ(result.out, "ran\n");
        EXPECT_EQ(result.err, sending(expected, legacy));  // no fallback line
        EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{expected + "\n"});
    }
    // A registry of blank lines lists nothing; pruning after the dead legacy
    // socket shows it still runs: the entry-less file is removed.
    write_file(registry_, "  \n\n");
    const RunResult result = run(input_with(""));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "ran\n");
    EXPECT_EQ(result.err, line("could not connect to " + legacy + ": No such file or directory (os error 2) (skipping)") +
                              line("registry now empty, removed file"));
    EXPECT_FALSE(path_exists(registry_));
}

TEST_F(StatusLine, DeadTargetIsPrunedAndTheOthersStillGetTheEvent) {
    use_command(R"("echo ran")");
    SocketListener app(runtime_dir_ + "/app.sock");
    const std::string dead = runtime_dir_ + "/dead.sock";
    write_file(registry_, dead + "\n" + app.path() + "\n");
    const std::string expected = event("abc", "m-1", "200000");

    const RunResult result = run(input_with(""));

    EXPECT_EQ(result.out, "ran\n");
    EXPECT_EQ(result.err, line("could not connect to " + dead + ": No such file or directory (os error 2) (skipping)") +
                              sending(expected, app.path()) + line("removed 1 stale socket(s) from registry"));
    EXPECT_EQ(app.wait_for_messages(1), std::vector<std::string>{expected + "\n"});
    EXPECT_EQ(read_file_text(registry_), app.path() + "\n");
}

// Measures how long a run waits: run on its own, not beside other tests.
using StatusLineTiming = StatusLine;

// A reader that keeps taking a little of an 8 MiB event holds the round to
// its end, 10 s, and the status line comes after it all the same.
TEST_F(StatusLineTiming, CommandRunsAfterARoundCutAtItsEnd) {
    use_command(R"("wc -c")");
    SocketListener slow(runtime_dir_ + "/app.sock", SocketListener::Behaviour::slow_trickle);
    write_file(registry_, slow.path() + "\n");
    const std::string session(8u << 20, 's');
    const std::string input = R"({"session_id":")" + session + R"(","model":{"id":"m-1"}})";

    const auto start = std::chrono::steady_clock::now();
    const RunResult result = run(input);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_LT(elapsed, std::chrono::seconds(14));
    EXPECT_EQ(result.out, std::to_string(input.size()) + "\n");
    EXPECT_EQ(result.err, sending(event(session, "m-1", "200000"), slow.path()) +
                              line("write_all failed for " + slow.path() +
                                   ": Resource temporarily unavailable (os error 11)"));
    EXPECT_EQ(read_file_text(registry_), slow.path() + "\n");
}

// Where the user's command is looked for. Each candidate settings.json runs
// `echo` with its own location, so the output names the one that was used.
// Those chosen lie below home, where the trust walk ends (past it, a normal
// user's runs see root's folders as nobody's: runs_see_root_as_root).
TEST(StatusLineDataDirectory, FirstMatchingRowDecidesAndRelativeValuesNeverCount) {
    const std::string release = ".local/share/" + release_app_id;
    const std::string dev = ".local/share/" + dev_app_id;
    struct Case {
        std::string name;
        std::vector<std::string> files;  // directories, relative to the test root, given a settings.json
        std::vector<std::string> env;    // "@" at the start of a value stands for the test root
        std::string cwd;                 // relative to the test root
        std::string chosen;              // the directory whose command ran; empty for none
    };
    const Case cases[] = {
        {"data dir first", {"home/dd", "home/" + release}, {"VANTU_DATA_DIR=@/home/dd", "HOME=@/home"}, "",
         "home/dd"},
        {"data dir without settings", {"home/" + release}, {"VANTU_DATA_DIR=@/home", "HOME=@/home"}, "",
         "home/" + release},
        {"release before dev", {"home/" + release, "home/" + dev}, {"HOME=@/home"}, "", "home/" + release},
        {"dev", {"home/" + dev}, {"HOME=@/home"}, "", "home/" + dev},
        {"xdg data home", {"home/xdg/" + release_app_id, "home/" + release},
         {"HOME=@/home", "XDG_DATA_HOME=@/home/xdg"}, "", "home/xdg/" + release_app_id},
        {"xdg dev", {"home/xdg/" + dev_app_id, "home/" + release}, {"HOME=@/home", "XDG_DATA_HOME=@/home/xdg"}, "",
         "home/xdg/" + dev_app_id},
        {"no home, xdg unused", {"xdg/" + release_app_id}, {"XDG_DATA_HOME=@/xdg"}, "", ""},
        {"nothing anywhere", {}, {"HOME=@/home", "VANTU_DATA_DIR=@/dd"}, "", ""},
        // Relative or empty values would read settings from the working directory.
        {"empty data dir", {"work", "home/" + release}, {"VANTU_DATA_DIR=", "HOME=@/home"}, "work",
         "home/" + release},
        {"relative data dir", {"work", "home/" + release}, {"VANTU_DATA_DIR=work", "HOME=@/home"}, "",
         "home/" + release},
        {"empty xdg", {"work/" + release_app_id, "home/" + release}, {"XDG_DATA_HOME=", "HOME=@/home"}, "work",
         "home/" + release},
        {"relative xdg", {"xdg/" + release_app_id, "home/" + release}, {"XDG_DATA_HOME=xdg", "HOME=@/home"}, "",
         "home/" + release},
        {"empty home", {"work/" + release}, {"HOME="}, "work", ""},
        {"relative home", {"home/" + release}, {"HOME=home"}, "", ""},
        {"relative home, absolute xdg", {"xdg/" + release_app_id}, {"HOME=home", "XDG_DATA_HOME=@/xdg"}, "", ""},
        {"empty home, absolute xdg", {"xdg/" + release_app_id}, {"HOME=", "XDG_DATA_HOME=@/xdg"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        make_dir(root / "home");
        make_dir(root / "work");
        for (const std::string& directory : c.files) {
            std::filesystem::create_directories(root / directory);
            write_file(root / directory + "/settings.json", settings_with("\"echo " + directory + "\""));
        }
        RunOptions options;
        options.args = {"statusline"};
        options.env = {"PATH=/usr/bin:/bin", "TMPDIR=" + root.path()};
        for (std::string variable : c.env) {
            if (const std::size_t at = variable.find("=@"); at != std::string::npos) {
                variable.replace(at + 1, 1, root.path());
            }
            options.env.push_back(variable);
        }
        options.cwd = root / c.cwd;
        const RunResult result = run_program(VANTU_HOOK_HANDLER, options);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, c.chosen.empty() ? "" : c.chosen + "\n");
        EXPECT_EQ(result.err, "");
    }
}

// The first settings.json that exists decides, even when it cannot be read;
// one that exists only as a dangling link does not.
TEST(StatusLineDataDirectory, ExistingButUnreadableSettingsEndTheSearch) {
    TempDir root;
    const std::string share = root / ".local/share";
    std::filesystem::create_directories(share + "/" + release_app_id + "/settings.json");  // a directory
    std::filesystem::create_directories(share + "/" + dev_app_id);
    write_file(share + "/" + dev_app_id + "/settings.json", settings_with(R"("echo dev")"));

    RunOptions options;
    options.args = {"statusline"};
    options.env = base_env(root.path(), root.path());
    const RunResult unreadable = run_program(VANTU_HOOK_HANDLER, options);
    EXPECT_EQ(unreadable.out, "");
    EXPECT_EQ(unreadable.err, "");

    std::filesystem::remove(share + "/" + release_app_id + "/settings.json");
    std::filesystem::create_symlink(root / "missing.json", share + "/" + release_app_id + "/settings.json");
    const RunResult dangling = run_program(VANTU_HOOK_HANDLER, options);
    EXPECT_EQ(dangling.out, "dev\n");
    EXPECT_EQ(dangling.err, "");
}

// Under a descriptor limit the run may be left without one to keep the
// working directory by while it connects from inside the runtime directory.
// From the least limit at which the user's command can start, the event is
// delivered too, and the command runs where the run was started.
TEST_F(StatusLine, ShortOfDescriptorsTheEventIsDeliveredAndTheCommandRunsInTheWorkingDirectory) {
#ifdef VANTU_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' own checks need descriptors beyond these limits";
#else
    SocketListener& app = listen();
    use_command(R"("pwd")");
    const std::string work = root_ / "work";
    make_dir(work);
    const std::string expected = event("abc", "m-1", "200000");
    std::size_t command_runs = 0;
    for (int limit = 3; limit <= 12; ++limit) {
        SCOPED_TRACE("descriptor limit " + std::to_string(limit));
        RunOptions options = options_for(input_with(""));
        options.cwd = work;
        options.limits = {{RLIMIT_NOFILE, static_cast<unsigned long>(limit)}};

        const RunResult result = run_program(VANTU_HOOK_HANDLER, options);

        EXPECT_EQ(result.exit_code, 0);
        if (result.out.empty()) {
            EXPECT_EQ(command_runs, 0u) << "a larger limit let the command run";
            continue;
        }
        ++command_runs;
        EXPECT_EQ(result.out, work + "\n");
        EXPECT_EQ(result.err, sending(expected, app.path()));
    }
    EXPECT_GT(command_runs, 0u) << "the command never ran";
    // One event for each run whose command ran, and none taken for dead.
    EXPECT_EQ(app.wait_for_messages(command_runs).size(), command_runs);
    EXPECT_EQ(read_file_text(registry_), app.path() + "\n");
#endif
}

}  // namespace
