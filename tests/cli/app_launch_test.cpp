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

TEST(AppArguments, ProviderPairBeforeModelPairEachValueOneArgument) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(app_arguments("/a \"b\"", nullopt, nullopt), (Args{"--cli-path", "/a \"b\""}));
    EXPECT_EQ(app_arguments("/p", "x y", nullopt), (Args{"--cli-path", "/p", "--cli-provider", "x y"}));
    EXPECT_EQ(app_arguments("/p", nullopt, ""), (Args{"--cli-path", "/p", "--cli-model", ""}));
    EXPECT_EQ(app_arguments("/p", "", "m\xff"),
              (Args{"--cli-path", "/p", "--cli-provider", "", "--cli-model", "m\xEF\xBF\xBD"}));
}

TEST(ExecutableCandidates, FixedTwoThenHomeWhenUsable) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(executable_candidates(nullopt), (Args{"/usr/bin/vantu", "/usr/local/bin/vantu"}));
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
    EXPECT_EQ(find_executable(Args{at("missing"), at("dangling")}), nullopt);
    EXPECT_EQ(find_executable(Args{}), nullopt);
    EXPECT_EQ(find_executable(Args{at("dangling"), at("link"), at("plain")}), at("link"));
    EXPECT_EQ(find_executable(Args{at("missing"), at("dir"), at("plain")}), at("dir"));
    EXPECT_EQ(find_executable(Args{at("plain"), at("dir")}), at("plain"));
}

TEST_F(FindExecutable, StartFailuresCarryTheSystemError) {
    vantu::test::write_file(at("plain"), "#!/bin/sh\n", 0644);
    vantu::test::make_dir(at("dir"));
    vantu::test::write_file(at("garbage"), "\x7f" "ELFnot really", 0755);
    const std::vector<std::string> args{"--cli-path", "/"};

    const std::pair<const char*, std::string> cases[] = {
        {"dir", "Permission denied (os error 13)"},
        {"missing", "No such file or directory (os error 2)"},
        {"garbage", "Exec format error (os error 8)"},
    };
    for (const auto& [name, text] : cases) {
        vantu::Failure why;
        EXPECT_FALSE(start_detached(at(name), args, &why)) << name;
        EXPECT_EQ(why.text(), text);
    }
}

}  // namespace
