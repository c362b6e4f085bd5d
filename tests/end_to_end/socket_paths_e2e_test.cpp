// Which socket a registry entry reaches: the one at the path it names, even
// beside a socket of the same name in the runtime directory, which a run
// reaches from inside that directory.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "hook_run_fixture.hpp"

namespace {

using namespace vantu::test;
using Words = std::vector<std::string>;

class SocketPaths : public HookRunFixture {};

// Two sockets named app.sock, one in the runtime directory and one
// elsewhere (the working directory, named relatively or not, or another
// directory), in either order: each gets the event once, and neither is
// taken for dead.
TEST_F(SocketPaths, SameNamedSocketInAndOutsideTheRuntimeDirectoryEachGetTheirOwnEvent) {
    const std::string work = root_ / "work";
    const std::string elsewhere = root_ / "elsewhere";
    make_dir(work);
    make_dir(elsewhere);
    SocketListener inside(socket_path("app.sock"));
    struct Case {
        const char* name;
        std::string listening_at;  // the other app.sock
        Words registry;            // its entry stands for "other"
    };
    const Case cases[] = {
        {"relative, after", work + "/app.sock", {inside.path(), "app.sock"}},
        {"relative, before", work + "/app.sock", {"app.sock", inside.path()}},
        {"relative, spelled ./", work + "/app.sock", {inside.path(), "./app.sock"}},
        {"absolute, after", elsewhere + "/app.sock", {inside.path(), elsewhere + "/app.sock"}},
        {"absolute, before", elsewhere + "/app.sock", {elsewhere + "/app.sock", inside.path()}},
    };
    std::size_t inside_messages = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketListener other(c.listening_at);
        std::string registry;
        for (const std::string& entry : c.registry) {
            registry += entry + "\n";
        }
        write_file(registry_, registry, 0600);
        RunOptions options = options_for(R"({"n":1})");
        options.cwd = work;

        const RunResult result = run_program(VANTU_HOOK_HANDLER, options);

        const std::string payload = payload_for(R"("n":1})");
        std::string expected_err;
        for (const std::string& entry : c.registry) {
            expected_err += line("sending " + std::to_string(payload.size() + 1) + " bytes to " + entry);
        }
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, expected_err + line("done, delivered to 2/2 socket(s)"));
        EXPECT_EQ(other.wait_for_messages(1), Words{payload + "\n"});
        ++inside_messages;
        EXPECT_EQ(inside.wait_for_messages(inside_messages).size(), inside_messages);
        EXPECT_EQ(read_file_text(registry_), registry);
        // Nothing more arrives once the run has ended.
        EXPECT_EQ(other.messages().size(), 1u);
        EXPECT_EQ(inside.messages().size(), inside_messages);
    }
}

}  // namespace
