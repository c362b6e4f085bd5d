// The new-session request and where it is sent.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "new_session_request.hpp"

namespace {

using namespace vantu::cli;
using std::nullopt;
using Opt = std::optional<std::string>;

// Checks the JSON line that asks for a new session and the path of the socket it goes to. Both
// come from functions whose results are compared as whole strings, so member order, escaping and
// the final newline all count. Each table is run by a loop that passes a row's inputs straight to
// the function.
struct RequestCase {
    const char* name;
    std::string path_text;
    Opt provider;
    Opt model;
    std::string line;
};

TEST(BuildRequest, TableOfRequests) {
    // In the raw literals \n is a backslash and an n, as JSON writes it; the separate "\n" after
    // them is a real newline. A newline inside a path is therefore escaped, and the only raw one
    // ends the request. A truncated sequence such as E2 82 becomes a single U+FFFD.
    const std::vector<RequestCase> cases = {
        {"path only", "/home/ana/proj", nullopt, nullopt, R"({"action":"new_session","path":"/home/ana/proj"})" "\n"},
        {"provider only", "/home/ana/proj", "claude", nullopt,
         R"({"action":"new_session","path":"/home/ana/proj","provider":"claude"})" "\n"},
        {"model only", "/p", nullopt, "opus", R"({"action":"new_session","path":"/p","model":"opus"})" "\n"},
        {"both, provider first", "/p", "codex", "o3",
         R"({"action":"new_session","path":"/p","provider":"codex","model":"o3"})" "\n"},
        {"empty values are members", "/p", "", "",
         R"({"action":"new_session","path":"/p","provider":"","model":""})" "\n"},
        {"quote, backslash, newline, tab in the path", "/a\"b\\c\nd\te", nullopt, nullopt,
         R"({"action":"new_session","path":"/a\"b\\c\nd\te"})" "\n"},
        {"escapes in provider and model", "/p", "x\"y", "a\\b\r",
         R"({"action":"new_session","path":"/p","provider":"x\"y","model":"a\\b\r"})" "\n"},
        {"invalid UTF-8 in provider and model", "/p", "c\xffx", "\xe2\x82",
         "{\"action\":\"new_session\",\"path\":\"/p\",\"provider\":\"c\xEF\xBF\xBDx\",\"model\":\"\xEF\xBF\xBD\"}\n"},
        {"non-ASCII kept", "/d\xc3\xa9j\xc3\xa0", "\xe2\x9c\x93", nullopt,
         "{\"action\":\"new_session\",\"path\":\"/d\xc3\xa9j\xc3\xa0\",\"provider\":\"\xe2\x9c\x93\"}\n"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_request(c.path_text, c.provider, c.model), c.line);
    }
}

struct SocketPathCase {
    std::optional<std::string_view> dev_port;
    std::optional<std::string_view> tmpdir;
    unsigned uid;
    std::string path;
};

TEST(CommandSocketPath, TableOfEnvironments) {
    // An empty port counts as unset and gives "prod", while " dev x " is used verbatim, spaces
    // included. The user id is part of the directory name, so two users sharing /tmp get different
    // paths.
    const std::vector<SocketPathCase> cases = {
        {nullopt, nullopt, 1000, "/tmp/vantu-1000/cli-prod.sock"},
        {"4321", nullopt, 1000, "/tmp/vantu-1000/cli-4321.sock"},
        {"", nullopt, 0, "/tmp/vantu-0/cli-prod.sock"},
        {" dev x ", "/run/t", 7, "/run/t/vantu-7/cli- dev x .sock"},
        {nullopt, "/run/t/", 7, "/run/t/vantu-7/cli-prod.sock"},
        // An empty or relative TMPDIR would let the working directory decide.
        {nullopt, "", 42, "/tmp/vantu-42/cli-prod.sock"},
        {nullopt, "run/t", 42, "/tmp/vantu-42/cli-prod.sock"},
    };
    for (const SocketPathCase& c : cases) {
        // No environment variable is read here; the values come in as arguments, so the rows need
        // no setup.
        EXPECT_EQ(command_socket_path(c.dev_port, c.tmpdir, c.uid), c.path);
    }
}

}  // namespace
