// Finding and starting the desktop application.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_launch.hpp"
#include "harness.hpp"

namespace {

using namespace vantu::cli;
using vantu::test::TempDir;
using std::nullopt;

// Checks how the desktop application is located and started: the arguments it gets, the paths
// tried for it, the one picked and what a failed start reports. The argument and candidate
// builders are compared by value alone, while the finder and the starter run on real files in a
// temporary directory that the fixture makes anew for each test. Finding and starting are separate
// steps, so a path can be found and still fail to start.
TEST(AppArguments, ProviderPairBeforeModelPairEachValueOneArgument) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(app_arguments("/a \"b\"", nullopt, nullopt), (Args{"--cli-path", "/a \"b\""}));
    EXPECT_EQ(app_arguments("/p", "x y", nullopt), (Args{"--cli-path", "/p", "--cli-provider", "x y"}));
    EXPECT_EQ(app_arguments("/p", nullopt, ""), (Args{"--cli-path", "/p", "--cli-model", ""}));
    // An empty provider is still a value and keeps its pair, unlike nullopt. The byte 0xFF cannot
    // occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(app_arguments("/p", "", "m\xff"),
              (Args{"--cli-path", "/p", "--cli-provider", "", "--cli-model", "m\xEF\xBF\xBD"}));
}

TEST(ExecutableCandidates, FixedTwoThenHomeWhenUsable) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(executable_candidates(nullopt), (Args{"/usr/bin/vantu", "/usr/local/bin/vantu"}));
    // The slash that ends HOME is not doubled when the rest is joined on.
    EXPECT_EQ(executable_candidates("/home/ana/"),
              (Args{"/usr/bin/vantu", "/usr/local/bin/vantu", "/home/ana/.local/bin/vantu"}));
    // An empty or relative HOME would run what the working directory holds.
    EXPECT_EQ(executable_candidates(""), (Args{"/usr/bin/vantu", "/usr/local/bin/vantu"}));
    EXPECT_EQ(executable_candidates("home/ana"), (Args{"/usr/bin/vantu", "/usr/local/bin/vantu"}));
}

class FindExecutable : public testing::Test {
protected:
    std::string at(const char* name) const { return dir_ / name; }
    TempDir dir_;
};

TEST_F(FindExecutable, FirstExistingCandidateFollowingLinks) {
    vantu::test::write_file(at("plain"), "not executable", 0644);
    vantu::test::make_dir(at("dir"));
    ASSERT_EQ(::symlink(at("missing").c_str(), at("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(at("plain").c_str(), at("link").c_str()), 0);

    using Args = std::vector<std::string>;
    const auto find = [&](const Args& candidates) {
        std::vector<SkippedCandidate> skipped;
        const std::optional<std::string> found = find_executable(candidates, dir_.path(), ::getuid(), &skipped);
        // Missing and dangling entries are passed over silently; they must not turn up in the
        // skipped list.
        EXPECT_TRUE(skipped.empty());
        return found;
    };
    EXPECT_EQ(find(Args{at("missing"), at("dangling")}), nullopt);
    EXPECT_EQ(find(Args{}), nullopt);
    // The link is followed to see that its target exists, but the candidate comes back under its
    // own name, not the target's.
    EXPECT_EQ(find(Args{at("dangling"), at("link"), at("plain")}), at("link"));
    // A directory is accepted here, as is a file without execute permission; start_detached is
    // where such a choice fails.
    EXPECT_EQ(find(Args{at("missing"), at("dir"), at("plain")}), at("dir"));
    EXPECT_EQ(find(Args{at("plain"), at("dir")}), at("plain"));
}

// One that others could change is passed over as if absent, and said why.
TEST_F(FindExecutable, CandidateOthersCouldChangeIsSkippedForTheNext) {
    vantu::test::make_dir(at("open"));
    vantu::test::write_file(at("open/app"), "#!/bin/sh\n", 0755);
    // chmod is not subject to the umask, so the mode is exactly 0777 whatever the environment.
    ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
    vantu::test::write_file(at("writable"), "#!/bin/sh\n", 0755);
    ASSERT_EQ(::chmod(at("writable").c_str(), 0757), 0);
    vantu::test::write_file(at("app"), "#!/bin/sh\n", 0755);

    std::vector<SkippedCandidate> skipped;
    const std::vector<std::string> candidates{at("missing"), at("open/app"), at("writable"), at("app")};
    // The file open/app is itself 0755; its fault lies in the directory, where anyone with write
    // access could replace it. The missing candidate leaves no entry, hence two skipped and not
    // three.
    EXPECT_EQ(find_executable(candidates, dir_.path(), ::getuid(), &skipped), at("app"));
    ASSERT_EQ(skipped.size(), 2U);
    EXPECT_EQ(skipped[0].candidate, at("open/app"));
    ASSERT_EQ(skipped[0].faults.size(), 1U);
    EXPECT_EQ(vantu::untrusted_path_text(skipped[0].faults[0]), at("open") + " is writable by other users");
    EXPECT_EQ(skipped[1].candidate, at("writable"));
    ASSERT_EQ(skipped[1].faults.size(), 1U);
    EXPECT_EQ(vantu::untrusted_path_text(skipped[1].faults[0]), at("writable") + " is writable by other users");

    skipped.clear();
    EXPECT_EQ(find_executable(std::vector<std::string>{at("writable")}, dir_.path(), ::getuid(), &skipped), nullopt);
    EXPECT_EQ(skipped.size(), 1U);
}

TEST_F(FindExecutable, StartFailuresCarryTheSystemError) {
    vantu::test::write_file(at("plain"), "#!/bin/sh\n", 0644);
    vantu::test::make_dir(at("dir"));
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF is one.
    vantu::test::write_file(at("garbage"), "\x7f" "ELFnot really", 0755);
    const std::vector<std::string> args{"--cli-path", "/"};

    const std::pair<const char*, std::string> cases[] = {
        {"dir", "Permission denied (os error 13)"},
        {"missing", "No such file or directory (os error 2)"},
        {"garbage", "Exec format error (os error 8)"},
    };
    for (const auto& [name, text] : cases) {
        vantu::Failure why;
        // The error of the failed exec has to reach the caller through `why`, although the program
        // is started detached.
        EXPECT_FALSE(start_detached(at(name), args, &why)) << name;
        EXPECT_EQ(why.text(), text);
    }
}

}  // namespace
