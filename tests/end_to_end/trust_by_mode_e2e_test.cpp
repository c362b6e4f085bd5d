// Trust by mode bits, as both programs, doctor and watch judge it: a
// runtime directory that its group may write is refused, whichever group it
// is (another user may be in the user's private group too); a registry its
// group or others may write (by its mode, or by an ACL entry, whose mask
// the group bits show) is refused whatever its directory, and so is a
// prune's lock or temporary file.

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

std::string request(const std::string& path) { return "{\"action\":\"new_session\",\"path\":\"" + path + "\"}\n"; }

// The programs run as another user, whose group is given: group write on
// the runtime directory is refused whichever group it is.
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

TEST_F(RuntimeDirGroup, GroupWriteIsRefusedWhateverTheGroupByBothProgramsAndDoctor) {
    private_tmp_ = base_ + "/private-tmp";
    make_dir(private_tmp_);
    ::chmod(private_tmp_.c_str(), 01777);
    const std::string project = base_ + "/project";
    make_dir(project);
    struct Case {
        const char* name;
        unsigned run_group;  // the user's group
        unsigned dir_group;
        unsigned mode;
        std::string reason;  // empty: private
    };
    const std::vector<Case> cases = {
        // What a user-private-group umask gives; another member of the
        // group could plant a socket and its registry line.
        {"group write, the user's private group", user, user, 0775, "writable by group " + std::to_string(user)},
        {"group write, the user's number as group", group, user, 0775, "writable by group " + std::to_string(user)},
        {"group write, the user's own group", group, group, 0775, "writable by group " + std::to_string(group)},
        {"group write alone", user, user, 0720, "writable by group " + std::to_string(user)},
        {"no group write", user, user, 0755, ""},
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

        const RunResult hook = run_as({VANTU_HOOK_HANDLER}, env, R"({"n":1})", c.run_group);
        const RunResult cli = run_as({VANTU_CLI, project}, env, {}, c.run_group);
        const RunResult doctor = run_as({VANTU_HOOK_HANDLER, "doctor"}, env, {}, c.run_group);
        const Words doctor_lines = split_lines(doctor.out);

        if (c.reason.empty()) {
            EXPECT_EQ(app.wait_for_messages(1).size(), 1U) << hook.err;
            EXPECT_EQ(command.wait_for_messages(1), Words{request(project)}) << cli.err;
            EXPECT_EQ(std::count(doctor_lines.begin(), doctor_lines.end(), "ok: runtime directory " + rt + ": private"),
                      1)
                << doctor.out;
            continue;
        }
        EXPECT_EQ(hook.err,
                  "vantu-hook-handler: runtime directory " + rt + " is not private (" + c.reason + "), nothing sent\n");
        const std::string refused = "Runtime directory " + rt + " is not private (" + c.reason + "), request not sent\n";
        EXPECT_EQ(cli.err.substr(0, refused.size()), refused);
        EXPECT_EQ(doctor.exit_code, 1);
        const std::string problem = "problem: runtime directory " + rt + " is not private (" + c.reason +
                                    "): hook runs send nothing; fix: if it is yours, chmod go-w it; "
                                    "otherwise have it removed, or give the application and the agent CLI the same "
                                    "TMPDIR, an absolute directory of your own";
        EXPECT_EQ(std::count(doctor_lines.begin(), doctor_lines.end(), problem), 1) << doctor.out;
        EXPECT_EQ(app.messages(), Words{});
        EXPECT_EQ(command.messages(), Words{});
    }
}

// Another user who can write the registry appends the path of a socket
// of their choosing (here one the programs trust, as a root-run listener
// would be): a registry others can write is never read, whatever its
// directory, since a link or a descriptor taken while they could reach it
// outlives a later chmod of the directory.
class RegistryTrust : public testing::Test {
protected:
    RegistryTrust() : base_(std::filesystem::canonical(root_.path()).string()) {}

    void SetUp() override {
        // The ACL entry names another user, which a normal user can only
        // name among other users.
        VANTU_SKIP_WITHOUT_OTHER_USERS();
        if (setfacl_program().empty()) {
            if (tools_required()) {
                FAIL() << "setfacl is missing: install the package acl";
            }
            GTEST_SKIP() << "needs setfacl: install the package acl";
        }
        VANTU_SKIP_WITHOUT_PRIVATE_TMP();
        write_file(base_ + "/probe", "");
        if (const std::string failure = set_acl("u:65534:rw-", base_ + "/probe"); !failure.empty()) {
            GTEST_SKIP() << "the file system of " << base_ << " keeps no ACLs (" << failure << ")";
        }
    }

    // The /tmp the runs see, sticky and open to all as the real one is.
    std::string make_private_tmp() const {
        const std::string private_tmp = base_ + "/private-tmp";
        make_dir(private_tmp, 01777);
        ::chmod(private_tmp.c_str(), 01777);
        return private_tmp;
    }

    // A runtime directory below a new `tmpdir`.
    static std::string make_runtime_dir(const std::string& tmpdir, unsigned mode) {
        const std::string rt = tmpdir + "/vantu-" + std::to_string(::getuid());
        make_dir(tmpdir);
        make_dir(rt, mode);
        return rt;
    }

    // The write a file allows others, as the programs name it.
    static std::string write_reason(const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return (status.st_mode & S_IWOTH) != 0 ? "writable by other users"
                                               : "writable by group " + std::to_string(status.st_gid);
    }

    // A hook run on one event, with the runtime directory below `tmpdir`.
    RunOptions hook_run(const std::string& tmpdir, const std::string& private_tmp) const {
        RunOptions hook;
        hook.env = base_env(base_, tmpdir);
        hook.input = R"({"n":1})";
        hook.cwd = base_;
        hook.private_tmp = private_tmp;
        return hook;
    }

    TempDir root_;
    std::string base_;
};

TEST_F(RegistryTrust, ARegistryOthersCanWriteIsNeverReadWhateverItsDirectory) {
    struct Case {
        const char* name;
        unsigned dir_mode;
        unsigned registry_mode;
        std::string acl;    // setfacl -m on the registry, when not empty
        bool refused;
    };
    const std::vector<Case> cases = {
        {"0666 in a 0755 directory", 0755, 0666, "", true},
        {"0644 and a named user's write in a 0755 directory", 0755, 0644, "u:65534:rw-", true},
        {"0646 in a 0711 directory", 0711, 0646, "", true},
        {"0666 in a 0700 directory", 0700, 0666, "", true},
        {"0660 in a 0700 directory", 0700, 0660, "", true},
        {"0644 and a named user's write in a 0700 directory", 0700, 0644, "u:65534:rw-", true},
        {"0644 in a 0755 directory", 0755, 0644, "", false},
    };
    const std::string private_tmp = make_private_tmp();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tmpdir = base_ + "/case-" + std::to_string(index++);
        const std::string rt = make_runtime_dir(tmpdir, 0755);
        SocketListener app(rt + "/app.sock");
        SocketListener planted(rt + "/planted.sock");
        const std::string registry = rt + "/active-hook-sockets";
        const std::string text = app.path() + "\n" + planted.path() + "\n" + rt + "/dead.sock\n";
        write_file(registry, text);
        ASSERT_EQ(::chmod(registry.c_str(), c.registry_mode), 0);
        if (!c.acl.empty()) {
            ASSERT_EQ(set_acl(c.acl, registry), "");
        }
        ASSERT_EQ(::chmod(rt.c_str(), c.dir_mode), 0);
        const std::string reason = write_reason(registry);

        const RunOptions hook = hook_run(tmpdir, private_tmp);
        RunOptions doctor = hook;
        doctor.args = {"doctor"};
        doctor.input.clear();
        const RunResult doctor_run = run_program(VANTU_HOOK_HANDLER, doctor);
        const Words doctor_lines = split_lines(doctor_run.out);
        const RunResult hook_run = run_program(VANTU_HOOK_HANDLER, hook);

        if (!c.refused) {
            EXPECT_EQ(app.wait_for_messages(1).size(), 1U) << hook_run.err;
            EXPECT_EQ(planted.wait_for_messages(1).size(), 1U) << hook_run.err;
            EXPECT_NE(hook_run.err.find("removed 1 stale socket(s) from registry"), std::string::npos) << hook_run.err;
            EXPECT_NE(doctor_run.out.find("ok: registry " + registry + ": 3 entry(ies)"), std::string::npos)
                << doctor_run.out;
            continue;
        }
        EXPECT_EQ(hook_run.err, "vantu-hook-handler: registry " + registry + " is not private (" + reason +
                                    "), nothing sent\n");
        EXPECT_EQ(read_file_text(registry), text) << "the registry was pruned";
        EXPECT_EQ(doctor_run.exit_code, 1);
        const std::string problem = "problem: registry " + registry + " is not private (" + reason +
                                    "): hook runs send nothing; fix: chmod go-w " + registry +
                                    "; whoever could write it may have added a line or still hold it open: to be "
                                    "sure, remove it and restart the application";
        EXPECT_EQ(std::count(doctor_lines.begin(), doctor_lines.end(), problem), 1) << doctor_run.out;
        // Its entries are not judged, nor the legacy socket that stands in
        // for a registry listing none: it is the one problem there.
        EXPECT_EQ(std::count_if(doctor_lines.begin(), doctor_lines.end(),
                                [](const std::string& line) { return line.find("hooks.sock") != std::string::npos; }),
                  0)
            << doctor_run.out;
        EXPECT_NE(doctor_run.out.find("\n1 problem(s), "), std::string::npos) << doctor_run.out;

        RunOptions watch = doctor;
        watch.args = {"watch"};
        watch.timeout_seconds = 30;
        const RunResult watch_run = run_program(VANTU_HOOK_HANDLER, watch);
        EXPECT_EQ(watch_run.exit_code, 1);
        EXPECT_NE(watch_run.err.find(" in " + registry + ": it is not private (" + reason + ")"), std::string::npos)
            << watch_run.err;
        EXPECT_EQ(read_file_text(registry), text) << "watch registered";
        EXPECT_EQ(list_dir(rt), (Words{"active-hook-sockets", "app.sock", "planted.sock"}));
        EXPECT_EQ(app.messages(), Words{});
        EXPECT_EQ(planted.messages(), Words{});
    }
}

// What a killed prune leaves is judged as the registry is: a temporary
// file others could write (its own mode or an ACL entry, in a directory
// only the user can reach) adds none of its lines and stays where it is;
// a lock file others could write is not taken, and nothing is pruned.
TEST_F(RegistryTrust, APruneTakesInNoFileOthersCanWrite) {
    enum class Left { temporary_file, lock };
    struct Case {
        const char* name;
        Left left;
        unsigned mode;
        std::string acl;  // setfacl -m on the file, when not empty
        bool refused;
    };
    const std::vector<Case> cases = {
        {"temporary file of 0666", Left::temporary_file, 0666, "", true},
        {"temporary file of 0660", Left::temporary_file, 0660, "", true},
        {"temporary file of 0600 and a named user's write", Left::temporary_file, 0600, "u:65534:rw-", true},
        {"temporary file of 0600", Left::temporary_file, 0600, "", false},
        {"lock of 0666", Left::lock, 0666, "", true},
        {"lock of 0600 and a named user's write", Left::lock, 0600, "u:65534:rw-", true},
        {"lock of 0600", Left::lock, 0600, "", false},
    };
    const std::string private_tmp = make_private_tmp();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tmpdir = base_ + "/case-" + std::to_string(index++);
        const std::string rt = make_runtime_dir(tmpdir, 0700);
        SocketListener app(rt + "/app.sock");
        SocketListener planted(rt + "/planted.sock");
        const std::string registry = rt + "/active-hook-sockets";
        const std::string dead = rt + "/dead.sock";
        write_file(registry, app.path() + "\n" + dead + "\n", 0600);
        // A killed run's file: the registry it took away, and a line added
        // by whoever could write it.
        const std::string left_name =
            c.left == Left::lock ? "active-hook-sockets.lock" : "active-hook-sockets.tmp-999999-0";
        const std::string left_path = rt + "/" + left_name;
        const std::string left_text = c.left == Left::lock ? "" : app.path() + "\n" + planted.path() + "\n";
        write_file(left_path, left_text, c.mode);
        if (!c.acl.empty()) {
            ASSERT_EQ(set_acl(c.acl, left_path), "");
        }
        const std::string reason = write_reason(left_path);

        const RunOptions hook = hook_run(tmpdir, private_tmp);
        const RunResult pruning = run_program(VANTU_HOOK_HANDLER, hook);
        RunOptions doctor = hook;
        doctor.args = {"doctor"};
        doctor.input.clear();
        const RunResult doctor_run = run_program(VANTU_HOOK_HANDLER, doctor);
        const Words doctor_lines = split_lines(doctor_run.out);
        // The run after: the registry as the prune left it is all it reads.
        const RunResult next = run_program(VANTU_HOOK_HANDLER, hook);

        EXPECT_EQ(app.wait_for_messages(2).size(), 2U) << pruning.err << next.err;
        if (!c.refused) {
            EXPECT_NE(pruning.err.find("removed 1 stale socket(s) from registry"), std::string::npos) << pruning.err;
            const std::string taken_in = c.left == Left::lock ? "" : planted.path() + "\n";
            EXPECT_EQ(read_file_text(registry), app.path() + "\n" + taken_in);
            EXPECT_EQ(list_dir(rt), (Words{"active-hook-sockets", "app.sock", "planted.sock"}));
            if (c.left == Left::temporary_file) {
                EXPECT_EQ(planted.wait_for_messages(1).size(), 1U) << next.err;
            } else {
                EXPECT_EQ(planted.messages(), Words{});
            }
            continue;
        }
        if (c.left == Left::lock) {
            EXPECT_NE(pruning.err.find("vantu-hook-handler: failed to update registry: active-hook-sockets.lock is "
                                       "not private (" + reason + ")\n"),
                      std::string::npos)
                << pruning.err;
            EXPECT_EQ(read_file_text(registry), app.path() + "\n" + dead + "\n") << "pruned without the lock";
            const std::string problem = "problem: prune lock " + left_path + " is not private (" + reason +
                                        "): hook runs prune nothing; fix: chmod go-w " + left_path;
            EXPECT_EQ(std::count(doctor_lines.begin(), doctor_lines.end(), problem), 1) << doctor_run.out;
            EXPECT_EQ(doctor_run.exit_code, 1) << doctor_run.out;
        } else {
            EXPECT_NE(pruning.err.find("removed 1 stale socket(s) from registry"), std::string::npos) << pruning.err;
            EXPECT_EQ(read_file_text(registry), app.path() + "\n") << "a line of the temporary file was taken in";
            const std::string warning =
                "warning: temporary file " + left_path + " is not private (" + reason +
                "): hook runs take none of its entries in, and leave it; look at it: if every line is a socket of "
                "your application's, chmod go-w " + left_path + " and the next prune takes them in; otherwise "
                "remove it";
            EXPECT_EQ(std::count(doctor_lines.begin(), doctor_lines.end(), warning), 1) << doctor_run.out;
            EXPECT_EQ(doctor_run.exit_code, 0) << doctor_run.out;
        }
        EXPECT_EQ(read_file_text(left_path), left_text) << "the file was removed or changed";
        EXPECT_EQ(planted.messages(), Words{});
    }
}

}  // namespace
