// Group write on the runtime directory, as both programs judge it: with an
// access ACL, the directory is only as private as its named entries (both
// programs and doctor refuse one whose ACL lets another user or group
// write, and take one whose named entries cannot write); without a private
// group, the user's group may hold anyone.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace vantu::test;
using Words = std::vector<std::string>;

std::string setfacl_program() {
    for (const char* path : {"/usr/bin/setfacl", "/bin/setfacl"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// Whether CI asked for every tool: a missing one then fails the test.
bool tools_required() {
    const char* value = std::getenv("VANTU_REQUIRE_TOOLS");
    return value != nullptr && std::string(value) == "1";
}

// Adds ACL `entries` (setfacl -m) to `path`; setfacl's error output when it failed.
std::string set_acl(const std::string& entries, const std::string& path) {
    RunOptions options;
    options.args = {"-m", entries, path};
    options.env = {"PATH=/usr/bin:/bin"};
    const RunResult result = run_program(setfacl_program(), options);
    return result.exit_code == 0 ? std::string() : "setfacl failed: " + result.err;
}

class RuntimeDirAcl : public testing::Test {
protected:
    RuntimeDirAcl() : base_(std::filesystem::canonical(root_.path()).string()) {}

    void SetUp() override {
        // The named entries are another user's and group's, which a normal
        // user can only name among other users.
        VANTU_SKIP_WITHOUT_OTHER_USERS();
        if (setfacl_program().empty()) {
            if (tools_required()) {
                FAIL() << "setfacl is missing: install the package acl";
            }
            GTEST_SKIP() << "needs setfacl: install the package acl";
        }
        // A 0775 directory is the user's own only with a private group.
        if (::getgid() != ::getuid()) {
            GTEST_SKIP() << "needs a user whose group id is its user id (a private group)";
        }
        VANTU_SKIP_WITHOUT_PRIVATE_TMP();
        // vantu-cli starts the application when it refuses the directory.
        if (installed_application_exists()) {
            GTEST_SKIP() << "an installed application would be started";
        }
        make_dir(base_ + "/probe", 0775);
        if (const std::string failure = set_acl("u:65534:r-x", base_ + "/probe"); !failure.empty()) {
            GTEST_SKIP() << "the file system of " << base_ << " keeps no ACLs (" << failure << ")";
        }
    }

    TempDir root_;
    std::string base_;
};

std::string request(const std::string& path) { return "{\"action\":\"new_session\",\"path\":\"" + path + "\"}\n"; }

TEST_F(RuntimeDirAcl, WriteThroughANamedEntryMakesTheDirectoryNotPrivate) {
    struct Case {
        const char* name;
        std::string acl;     // setfacl -m, on a 0775 directory of the user's
        std::string reason;  // empty: private
    };
    const std::vector<Case> cases = {
        {"named user with write", "u:65534:rwx", "writable through an ACL"},
        {"named group with write", "g:65534:rwx", "writable through an ACL"},
        {"named user without write", "u:65534:r-x", ""},
        {"named group without write", "g:65534:r-x", ""},
        {"mask takes write away", "u:65534:rwx,g:65534:rwx,m::r-x", ""},
    };
    const std::string project = base_ + "/project";
    make_dir(project);
    const std::string private_tmp = base_ + "/private-tmp";
    make_dir(private_tmp, 01777);
    ::chmod(private_tmp.c_str(), 01777);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tmpdir = base_ + "/case-" + std::to_string(index++);
        const std::string rt = tmpdir + "/vantu-" + std::to_string(::getuid());
        make_dir(tmpdir);
        make_dir(rt, 0775);
        ASSERT_EQ(::chmod(rt.c_str(), 0775), 0);
        SocketListener app(rt + "/app.sock");
        SocketListener command(rt + "/cli-prod.sock", SocketListener::Behaviour::read_line_then_close, "{}\n");
        write_file(rt + "/active-hook-sockets", app.path() + "\n", 0600);
        ASSERT_EQ(set_acl(c.acl, rt), "");
        const Words env = base_env(base_, tmpdir);

        RunOptions hook;
        hook.env = env;
        hook.input = R"({"n":1})";
        hook.cwd = base_;
        hook.private_tmp = private_tmp;
        const RunResult hook_run = run_program(VANTU_HOOK_HANDLER, hook);

        RunOptions cli;
        cli.args = {project};
        cli.env = env;
        cli.cwd = base_;
        const RunResult cli_run = run_program(VANTU_CLI, cli);

        RunOptions doctor = hook;
        doctor.args = {"doctor"};
        doctor.input.clear();
        const RunResult doctor_run = run_program(VANTU_HOOK_HANDLER, doctor);
        const Words doctor_lines = split_lines(doctor_run.out);

        if (c.reason.empty()) {
            EXPECT_EQ(app.wait_for_messages(1).size(), 1U) << hook_run.err;
            EXPECT_EQ(command.wait_for_messages(1), Words{request(project)}) << cli_run.err;
            EXPECT_EQ(cli_run.exit_code, 0);
            EXPECT_EQ(doctor_run.exit_code, 0) << doctor_run.out;
            EXPECT_EQ(std::count(doctor_lines.begin(), doctor_lines.end(), "ok: runtime directory " + rt + ": private"),
                      1)
                << doctor_run.out;
            continue;
        }
        EXPECT_EQ(hook_run.err,
                  "vantu-hook-handler: runtime directory " + rt + " is not private (" + c.reason + "), nothing sent\n");
        const std::string refused = "Runtime directory " + rt + " is not private (" + c.reason + "), request not sent\n";
        EXPECT_EQ(cli_run.err.substr(0, refused.size()), refused);
        EXPECT_EQ(doctor_run.exit_code, 1);
        const std::string problem = "problem: runtime directory " + rt + " is not private (" + c.reason +
                                    "): hook runs send nothing; fix: if it is yours, setfacl -b it, or chmod g-w it; "
                                    "otherwise have it removed, or give the application and the agent CLI the same "
                                    "TMPDIR, an absolute directory of your own";
        EXPECT_EQ(std::count(doctor_lines.begin(), doctor_lines.end(), problem), 1) << doctor_run.out;
        EXPECT_EQ(app.messages(), Words{});
        EXPECT_EQ(command.messages(), Words{});
    }
}

// A user whose group id is not its user id has no private group the
// directory's group could be: its group may hold anyone, so group write
// is refused whichever of the two numbers the directory's group is.
class RuntimeDirGroup : public testing::Test {
protected:
    // The programs trust listeners of their user or of root only, and the
    // listeners here are the test's: the user is the test's own uid, given
    // another group; root, whom everything trusts anyway, tests uid 4000.
    const unsigned user = ::geteuid() == 0 ? 4000 : ::getuid();
    static constexpr unsigned group = 4001;

    RuntimeDirGroup() : base_(std::filesystem::canonical(root_.path()).string()) {}

    void SetUp() override {
        VANTU_SKIP_WITHOUT_OTHER_USERS();
        VANTU_SKIP_WITHOUT_PRIVATE_TMP();
        if (installed_application_exists()) {
            GTEST_SKIP() << "an installed application would be started";
        }
        // The user must reach its directories under the test's own.
        ::chmod(base_.c_str(), 0755);
    }

    RunResult run_as(Words command, Words env, const std::string& input = {}, std::optional<unsigned> gid = {}) const {
        RunOptions options;
        options.args.assign(command.begin() + 1, command.end());
        options.env = std::move(env);
        options.input = input;
        options.cwd = "/";
        options.identity = RunOptions::Identity{user, gid.value_or(group)};
        if (!private_tmp_.empty()) {
            options.private_tmp = private_tmp_;
        }
        return run_program(command.front(), options);
    }

    TempDir root_;
    std::string base_;
    std::string private_tmp_;
};

TEST_F(RuntimeDirGroup, GroupWriteIsRefusedForAUserWithoutAPrivateGroup) {
    private_tmp_ = base_ + "/private-tmp";
    make_dir(private_tmp_);
    ::chmod(private_tmp_.c_str(), 01777);
    const std::string project = base_ + "/project";
    make_dir(project);
    struct Case {
        const char* name;
        unsigned dir_group;
        unsigned mode;
        std::string reason;  // empty: private
    };
    const std::vector<Case> cases = {
        {"group write, the user's number as group", user, 0775, "writable by group " + std::to_string(user)},
        {"group write, the user's own group", group, 0775, "writable by group " + std::to_string(group)},
        {"no group write", group, 0755, ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tmpdir = base_ + "/case-" + std::to_string(index++);
        const std::string rt = tmpdir + "/vantu-" + std::to_string(user);
        make_dir(tmpdir);
        make_dir(rt);
        SocketListener app(rt + "/app.sock");
        SocketListener command(rt + "/cli-prod.sock", SocketListener::Behaviour::read_line_then_close, "{}\n");
        for (const std::string& socket : {app.path(), command.path()}) {
            ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
        }
        write_file(rt + "/active-hook-sockets", app.path() + "\n", 0644);
        ASSERT_EQ(::chown(rt.c_str(), user, c.dir_group), 0);
        ASSERT_EQ(::chmod(rt.c_str(), c.mode), 0);
        const Words env = base_env(base_, tmpdir);

        const RunResult hook = run_as({VANTU_HOOK_HANDLER}, env, R"({"n":1})");
        const RunResult cli = run_as({VANTU_CLI, project}, env);

        if (c.reason.empty()) {
            EXPECT_EQ(app.wait_for_messages(1).size(), 1U) << hook.err;
            EXPECT_EQ(command.wait_for_messages(1), Words{request(project)}) << cli.err;
            continue;
        }
        EXPECT_EQ(hook.err,
                  "vantu-hook-handler: runtime directory " + rt + " is not private (" + c.reason + "), nothing sent\n");
        const std::string refused = "Runtime directory " + rt + " is not private (" + c.reason + "), request not sent\n";
        EXPECT_EQ(cli.err.substr(0, refused.size()), refused);
        EXPECT_EQ(app.messages(), Words{});
        EXPECT_EQ(command.messages(), Words{});
    }
}

// A group-writable directory whose ACL this user cannot read (root's,
// writable but not readable by the user's private group) may hide a named
// entry: it is refused.
TEST_F(RuntimeDirGroup, UnreadableAclOfAGroupWritableDirectoryIsNotPrivate) {
    private_tmp_ = base_ + "/private-tmp";
    make_dir(private_tmp_);
    ::chmod(private_tmp_.c_str(), 01777);
    const std::string tmpdir = base_ + "/t";
    const std::string rt = tmpdir + "/vantu-" + std::to_string(user);
    make_dir(tmpdir);
    make_dir(rt);
    SocketListener app(rt + "/hooks.sock");
    ASSERT_EQ(::chmod(app.path().c_str(), 0777), 0);
    ASSERT_EQ(::chown(rt.c_str(), 0, user), 0);
    ASSERT_EQ(::chmod(rt.c_str(), 0731), 0);

    const RunResult hook = run_as({VANTU_HOOK_HANDLER}, base_env(base_, tmpdir), R"({"n":1})", user);

    EXPECT_EQ(hook.err, "vantu-hook-handler: runtime directory " + rt +
                            " is not private (its ACL cannot be read: Permission denied (os error 13)), nothing sent\n");
    EXPECT_EQ(app.messages(), Words{});
}

}  // namespace
