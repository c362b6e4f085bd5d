// What another user could change never steers a run: the status-line command
// in settings.json runs, and the application executable is started, only
// when nobody but the user or root can change the file, the folder holding
// its name, or any folder above the file up to home. Otherwise the status
// line shows nothing of it, vantu-cli passes the executable over and says
// why, and doctor names the file or folder to fix.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace vantu::test;
using Words = std::vector<std::string>;

constexpr unsigned other_user = 65534;
const std::string launching = "Vantu is not running. Launching...\n";
const std::string not_found = "Could not find Vantu. Is it installed?\n";

void set_mode(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("chmod " + path);
    }
}

void give_to_other_user(const std::string& path) {
    if (::lchown(path.c_str(), other_user, other_user) != 0) {
        throw std::runtime_error("lchown " + path);
    }
}

void make_link(const std::string& target, const std::string& at) {
    if (::symlink(target.c_str(), at.c_str()) != 0) {
        throw std::runtime_error("symlink " + at);
    }
}

std::size_t count_lines(const std::string& text, const std::string& line) {
    const Words lines = split_lines(text);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// One way of leaving the way to a file open to others: `arrange` breaks
// the healthy set-up, and the fault names the file or folder it opened
// and why; no fault means the set-up is still the user's alone.
struct Opening {
    const char* name;
    std::function<void()> arrange;
    std::string fault_path;  // empty: nothing is open to others
    std::string reason;
    bool needs_other_users = false;
};

class TrustedPaths : public testing::Test {
protected:
    TrustedPaths()
        : base_(std::filesystem::canonical(root_.path()).string()),
          home_(base_ + "/home"),
          group_(std::to_string(::getgid())) {
        // Past home the walk reaches root's folders, which a normal user's
        // runs see as nobody's: every file here lies below home.
        make_dir(home_);
    }

    // Doctor's report for this home, TMPDIR and data directory.
    RunResult doctor(const Words& env) const {
        RunOptions options;
        options.args = {"doctor"};
        options.env = env;
        options.cwd = base_;
        options.timeout_seconds = 30;
        return run_program(VANTU_HOOK_HANDLER, options);
    }

    // Whether the case can be arranged here; says why not when it cannot.
    static bool can_arrange(const Opening& opening, bool other_users) {
        if (opening.needs_other_users && !other_users) {
            std::cout << "case not run: " << opening.name << ": needs other users: "
                      << other_users_unavailable_reason() << "\n";
            return false;
        }
        return true;
    }

    TempDir root_;
    std::string base_;
    std::string home_;
    std::string group_;
};

TEST_F(TrustedPaths, SettingsOthersCouldChangeRunNoCommandAndTheEventIsStillSent) {
    const bool other_users = other_users_available();  // before any thread
    const std::string data = home_ + "/data";
    const std::string settings = data + "/settings.json";
    const std::string repo = home_ + "/repo";
    const std::string command_text = R"({"originalStatusLine":"printf ran"})";
    const std::vector<Opening> openings = {
        {"the user's 0644 file in a 0755 folder", [] {}, "", ""},
        {"file 0666", [&] { set_mode(settings, 0666); }, settings, "writable by other users"},
        {"file 0646", [&] { set_mode(settings, 0646); }, settings, "writable by other users"},
        {"file 0664", [&] { set_mode(settings, 0664); }, settings, "writable by group " + group_},
        {"folder 0777", [&] { set_mode(data, 0777); }, data, "writable by other users"},
        {"folder 0775", [&] { set_mode(data, 0775); }, data, "writable by group " + group_},
        // Another user swaps the name for a link to a file of the user's
        // elsewhere (a cloned repository's), whose command then runs.
        {"folder 0777 whose name is a link to the user's file elsewhere",
         [&] {
             make_dir(repo);
             write_file(repo + "/settings.json", command_text, 0644);
             ::unlink(settings.c_str());
             make_link(repo + "/settings.json", settings);
             set_mode(data, 0777);
         },
         data, "writable by other users"},
        {"the folder above 0777",
         [&] {
             make_dir(home_ + "/up");
             std::filesystem::rename(data, home_ + "/up/data");
             make_link(home_ + "/up/data", data);
             set_mode(home_ + "/up", 0777);
         },
         home_ + "/up", "writable by other users"},
        {"another user's file", [&] { give_to_other_user(settings); }, settings, "owned by uid 65534", true},
    };
    const std::string event =
        R"({"hook_event_name":"StatusLine","session_id":"abc","model":"m-1","context_window_size":200000})";
    for (const Opening& opening : openings) {
        SCOPED_TRACE(opening.name);
        if (!can_arrange(opening, other_users)) {
            continue;
        }
        std::filesystem::remove_all(data);
        std::filesystem::remove_all(repo);
        std::filesystem::remove_all(home_ + "/up");
        make_dir(data);
        write_file(settings, command_text, 0644);
        const std::string tmpdir = base_ + "/t";
        std::filesystem::remove_all(tmpdir);
        make_dir(tmpdir);
        const std::string rt = tmpdir + "/vantu-" + std::to_string(::getuid());
        make_dir(rt, 0700);
        SocketListener app(rt + "/app.sock");
        write_file(rt + "/active-hook-sockets", app.path() + "\n", 0600);
        opening.arrange();
        Words env = base_env(home_, tmpdir);
        env.push_back("VANTU_DATA_DIR=" + data);

        RunOptions status;
        status.args = {"statusline"};
        status.env = env;
        status.input = R"({"session_id":"abc","model":{"id":"m-1"}})";
        status.cwd = base_;
        const RunResult run = run_program(VANTU_HOOK_HANDLER, status);
        const RunResult report = doctor(env);

        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, opening.fault_path.empty() ? "ran" : "");
        // Nothing about the settings: the status line shows nothing of them.
        EXPECT_EQ(run.err, "vantu-hook-handler: sending " + std::to_string(event.size() + 1) + " bytes to " +
                               app.path() + "\n");
        EXPECT_EQ(app.wait_for_messages(1), Words{event + "\n"});
        if (opening.fault_path.empty()) {
            EXPECT_EQ(count_lines(report.out, "ok: settings " + settings + ": originalStatusLine is printf ran"), 1U)
                << report.out;
            continue;
        }
        const std::string fix = opening.reason == "owned by uid 65534" ? "it is not yours: remove it, or have it removed"
                                                                      : "chmod go-w " + opening.fault_path;
        EXPECT_EQ(report.exit_code, 1) << report.out;
        EXPECT_EQ(count_lines(report.out, "problem: settings " + settings + " is not used (" + opening.fault_path +
                                              " is " + opening.reason +
                                              "): no status-line command of your own runs; fix: " + fix),
                  1U)
            << report.out;
    }
}

// The stand-in application below home, which records that it was started.
class TrustedExecutable : public TrustedPaths {
protected:
    TrustedExecutable() : bin_(home_ + "/.local/bin"), app_(bin_ + "/vantu"), record_(base_ + "/record") {}

    void SetUp() override {
        if (installed_application_exists()) {
            GTEST_SKIP() << "an installed application would be started instead of the stand-in";
        }
    }

    void install_app(const std::string& at) const {
        write_file(at, "#!/bin/sh\necho \"$0\" > '" + record_ + "'\n", 0755);
    }

    RunResult cli(std::vector<std::pair<std::string, std::string>> mounts = {}) const {
        RunOptions options;
        options.args = {base_};
        options.env = base_env(home_, base_);  // no runtime directory: every run launches
        options.cwd = base_;
        options.bind_mounts = std::move(mounts);
        return run_program(VANTU_CLI, options);
    }

    std::string bin_;
    std::string app_;
    std::string record_;
};

TEST_F(TrustedExecutable, ExecutableOthersCouldChangeIsNeverStartedAndIsNamed) {
    const bool other_users = other_users_available();
    const std::vector<Opening> openings = {
        {"the user's 0755 file in a 0755 folder", [] {}, "", ""},
        {"~/.local/bin 0777", [&] { set_mode(bin_, 0777); }, bin_, "writable by other users"},
        {"~/.local/bin 0775", [&] { set_mode(bin_, 0775); }, bin_, "writable by group " + group_},
        {"~/.local 0777", [&] { set_mode(home_ + "/.local", 0777); }, home_ + "/.local", "writable by other users"},
        {"vantu 0777", [&] { set_mode(app_, 0777); }, app_, "writable by other users"},
        {"vantu of another user", [&] { give_to_other_user(app_); }, app_, "owned by uid 65534", true},
    };
    for (const Opening& opening : openings) {
        SCOPED_TRACE(opening.name);
        if (!can_arrange(opening, other_users)) {
            continue;
        }
        std::filesystem::remove_all(home_ + "/.local");
        ::unlink(record_.c_str());
        make_dir(home_ + "/.local");
        make_dir(bin_);
        install_app(app_);
        opening.arrange();

        const RunResult run = cli();
        const RunResult report = doctor(base_env(home_, base_));

        if (opening.fault_path.empty()) {
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_EQ(run.err, launching);
            EXPECT_TRUE(wait_until([&] { return read_file_text(record_) == app_ + "\n"; }));
            EXPECT_EQ(count_lines(report.out, "ok: application executable: " + app_), 1U) << report.out;
            continue;
        }
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, launching + "Skipping " + app_ + ": " + opening.fault_path + " is " + opening.reason +
                               "\n" + not_found);
        EXPECT_FALSE(path_exists(record_)) << "the application was started";
        const std::string fix = opening.reason == "owned by uid 65534" ? "it is not yours: remove it, or have it removed"
                                                                      : "chmod go-w " + opening.fault_path;
        EXPECT_EQ(report.exit_code, 1) << report.out;
        EXPECT_EQ(count_lines(report.out, "problem: application executable " + app_ + " is skipped (" +
                                              opening.fault_path + " is " + opening.reason +
                                              "): vantu-cli never starts it; fix: " + fix),
                  1U)
            << report.out;
    }
}

// A fixed install location others could change is passed over as if it
// were not there: the one below home is started instead.
TEST_F(TrustedExecutable, SkippedCandidateGivesWayToTheNext) {
    VANTU_SKIP_WITHOUT_PRIVATE_TMP();
    if (!runs_see_root_as_root()) {
        GTEST_SKIP() << "the runs see root's folders as nobody's (a user namespace maps only this user): run as root";
    }
    if (path_exists("/usr/bin/vantu")) {
        GTEST_SKIP() << "/usr/bin/vantu would be started first";
    }
    const std::string usr_local_bin = base_ + "/usr-local-bin";
    make_dir(usr_local_bin);
    install_app(usr_local_bin + "/vantu");
    set_mode(usr_local_bin, 0777);
    make_dir(home_ + "/.local");
    make_dir(bin_);
    install_app(app_);

    const RunResult run = cli({{usr_local_bin, "/usr/local/bin"}});

    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, launching + "Skipping /usr/local/bin/vantu: /usr/local/bin is writable by other users\n");
    EXPECT_TRUE(wait_until([&] { return read_file_text(record_) == app_ + "\n"; }))
        << read_file_text(record_).value_or("nothing started");
}

}  // namespace
