// What the programs print of a path or a registry entry on standard error:
// the agent's terminal, or the user's, shows it. Control bytes are written
// out, a value stops after 1024 bytes, and a plain printable path is
// printed as it is.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.hpp"
#include "hook_run_fixture.hpp"

namespace {

using namespace vantu::test;

// The bytes a terminal would act on: C0 controls but the line feeds that
// end lines, and DEL.
std::size_t control_bytes(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\n') || byte == 0x7f;
    }));
}

class ShownPaths : public HookRunFixture {};

// Entries the application never wrote, read back as they stand: each target's
// line shows its entry written out, and the whole run's standard error
// stays small whatever an entry's size.
TEST_F(ShownPaths, RegistryEntriesReachStandardErrorWrittenOutAndCut) {
    SocketListener titled(socket_path("\x1b[31mred.sock"));
    const std::string escapes = socket_path("\x1b]0;TITLE\x07\x1b[2J.sock");  // nothing there
    const std::string huge = "/" + std::string(200000, 'x');                  // no socket address holds it
    const std::string plain = socket_path("plain dead \xc3\xa9 'q'.sock");
    write_file(registry_, titled.path() + "\n" + escapes + "\n" + huge + "\n" + plain + "\n", 0600);

    const RunResult result = run(R"({"a":1})");

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(control_bytes(result.err), 0u) << result.err;
    EXPECT_LT(result.err.size(), 16u << 10);
    const std::string payload = payload_for("\"a\":1}");
    const std::vector<std::string> lines = {
        line("sending " + std::to_string(payload.size() + 1) + " bytes to " + runtime_dir_ + "/\\x1b[31mred.sock"),
        line("could not connect to " + runtime_dir_ +
             "/\\x1b]0;TITLE\\x07\\x1b[2J.sock: No such file or directory (os error 2) (skipping)"),
        line("could not connect to /" + std::string(1023, 'x') +
             "...: local socket name length exceeds capacity of sun_path of sockaddr_un (skipping)"),
        // Printable, so exactly as it is in the registry.
        line("could not connect to " + plain + ": No such file or directory (os error 2) (skipping)"),
    };
    for (const std::string& expected : lines) {
        EXPECT_NE(result.err.find(expected), std::string::npos) << expected << "in:\n" << result.err;
    }
    EXPECT_EQ(titled.wait_for_messages(1), std::vector<std::string>{payload + "\n"});
}

// A runtime directory that is not private is named by each program that
// refuses it; TMPDIR holding control bytes shows them written out.
TEST_F(ShownPaths, RuntimeDirectoryIsWrittenOutByEveryProgramThatRefusesIt) {
    const std::string base = root_ / "tmp \x1b[2J\x07";
    make_dir(base);
    const std::string dir = base + "/vantu-" + std::to_string(::getuid());
    make_dir(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const std::string shown = root_ / "tmp \\x1b[2J\\x07/vantu-" + std::to_string(::getuid());
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        std::string first_line;
    };
    const std::vector<Case> cases = {
        {"hook run", VANTU_HOOK_HANDLER, {},
         line("runtime directory " + shown + " is not private (writable by other users), nothing sent")},
        {"watch", VANTU_HOOK_HANDLER, {"watch"},
         line("runtime directory " + shown + " is not private (writable by other users), nothing watched")},
        {"launcher", VANTU_CLI, {root_.path()},
         "Runtime directory " + shown + " is not private (writable by other users), request not sent\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.program == std::string(VANTU_CLI) && installed_application_exists()) {
            continue;  // the launcher would start the installed application
        }
        RunOptions options = options_for("{}");
        options.args = c.args;
        options.env = base_env(root_.path(), base);
        const RunResult result = run_program(c.program, options);
        EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), c.first_line);
        EXPECT_EQ(control_bytes(result.err), 0u) << result.err;
    }
}

}  // namespace
