// The session launcher's steps, called directly.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_launch.hpp"
#include "command_line.hpp"
#include "harness.hpp"
#include "new_session_request.hpp"
#include "target_directory.hpp"

namespace {

using namespace vantu::cli;
using vantu::test::TempDir;
using std::nullopt;
using Opt = std::optional<std::string>;

// Exercises the launcher's steps one by one: parsing the words, building the request and the
// socket path, building the application's arguments, finding and starting its executable, and
// resolving the target directory. Steps that only compute are checked by tables or direct
// comparisons; those that touch the file system work in temporary directories. Every test makes
// its own inputs, so none depends on another having run. Optional values run through most steps,
// and a missing one is kept apart from an empty one.
struct ParseCase {
    const char* name;
    std::vector<std::string_view> words;
    // Decides which of the later columns are checked: the options for `none`, `bad_word` for a
    // rejected word, neither for `usage`.
    ParseStop stop;
    Opt path;
    Opt provider;
    Opt model;
    std::string bad_word;
};

TEST(ParseCommandLine, TableOfCommandLines) {
    // Order decides between competing words: {"--help", "--bogus"} asks for usage, {"--bogus",
    // "--help"} is rejected for "--bogus". A help word used as a value has no such effect, so
    // {"-m", "-h"} simply sets the model. A second plain word is rejected even when the first was
    // empty.
    const std::vector<ParseCase> cases = {
        {"nothing", {}, ParseStop::none, nullopt, nullopt, nullopt, ""},
        {"path only", {"proj"}, ParseStop::none, "proj", nullopt, nullopt, ""},
        {"empty word is a path", {""}, ParseStop::none, "", nullopt, nullopt, ""},
        {"all three, options first", {"-p", "claude", "--model", "opus", "dir"}, ParseStop::none, "dir", "claude", "opus", ""},
        {"all three, path first", {"dir", "--provider", "gemini", "-m", "sonnet"}, ParseStop::none, "dir", "gemini", "sonnet", ""},
        {"path between options", {"-m", "x", "dir", "-p", "y"}, ParseStop::none, "dir", "y", "x", ""},
        {"later provider replaces earlier", {"-p", "a", "--provider", "b"}, ParseStop::none, nullopt, "b", nullopt, ""},
        {"trailing -p dropped", {"-p"}, ParseStop::none, nullopt, nullopt, nullopt, ""},
        {"trailing -p keeps earlier", {"-p", "a", "dir", "-p"}, ParseStop::none, "dir", "a", nullopt, ""},
        {"trailing --model keeps earlier", {"-m", "a", "--model"}, ParseStop::none, nullopt, nullopt, "a", ""},
        {"empty provider", {"-p", ""}, ParseStop::none, nullopt, "", nullopt, ""},
        {"empty model and empty path", {"-m", "", ""}, ParseStop::none, "", nullopt, "", ""},
        {"value -h is a model", {"-m", "-h"}, ParseStop::none, nullopt, nullopt, "-h", ""},
        {"value starting with - is taken", {"-p", "--weird", "-m", "-p"}, ParseStop::none, nullopt, "--weird", "-p", ""},
        {"value word never becomes the path", {"-p", "dir"}, ParseStop::none, nullopt, "dir", nullopt, ""},
        {"-h", {"-h"}, ParseStop::usage, nullopt, nullopt, nullopt, ""},
        {"--help after words", {"dir", "-p", "x", "--help"}, ParseStop::usage, nullopt, nullopt, nullopt, ""},
        {"help before unknown option", {"--help", "--bogus"}, ParseStop::usage, nullopt, nullopt, nullopt, ""},
        {"help before second path", {"a", "-h", "b"}, ParseStop::usage, nullopt, nullopt, nullopt, ""},
        {"unknown option before help", {"--bogus", "--help"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "--bogus"},
        {"lone dash", {"-"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "-"},
        {"double dash", {"--"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "--"},
        {"joined with =", {"--provider=claude"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "--provider=claude"},
        {"abbreviation", {"--prov", "x"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "--prov"},
        {"upper case", {"-H"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "-H"},
        {"grouped short options", {"-pm", "x"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "-pm"},
        {"second path", {"a", "b"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "b"},
        {"two empty words", {"", ""}, ParseStop::bad_word, nullopt, nullopt, nullopt, ""},
        {"second path after options", {"a", "-p", "x", "b", "-h"}, ParseStop::bad_word, nullopt, nullopt, nullopt, "b"},
    };
    for (const ParseCase& c : cases) {
        // Names the row in a failure message, which otherwise would show only the shared check.
        SCOPED_TRACE(c.name);
        const ParsedCommandLine parsed = parse_command_line(c.words);
        EXPECT_EQ(parsed.stop, c.stop);
        // The options count only when parsing ran to the end. In {"dir", "-p", "x", "--help"}
        // words were read before the stop, yet the row makes no claim about them.
        if (c.stop == ParseStop::none) {
            EXPECT_EQ(parsed.options.path, c.path);
            EXPECT_EQ(parsed.options.provider, c.provider);
            EXPECT_EQ(parsed.options.model, c.model);
        }
        if (c.stop == ParseStop::bad_word) {
            // This is the word that stopped the parse, not the first word or the last: {"a", "-p",
            // "x", "b", "-h"} must report "b".
            EXPECT_EQ(parsed.bad_word, c.bad_word);
        }
    }
}

TEST(BadWordText, NamesTheWordUnchangedThenPointsAtHelp) {
    // The word is inserted without escaping its quotes or adding any around it, and the text ends
    // with a newline.
    EXPECT_EQ(bad_word_text("--x=\"y\""), "Unknown option: --x=\"y\"\nRun 'vantu --help' for usage.\n");
    // An empty word leaves nothing after the colon and space, but the line is still printed whole.
    EXPECT_EQ(bad_word_text(""), "Unknown option: \nRun 'vantu --help' for usage.\n");
}

// One request to build: the path is always present, while provider and model may each be absent.
struct RequestCase {
    const char* name;
    std::string path_text;
    Opt provider;
    Opt model;
    std::string line;
};

TEST(BuildRequest, TableOfRequests) {
    // An absent option leaves its member out, whereas an empty one is written as "". Provider
    // precedes model whenever both are there. Valid non-ASCII text passes through unescaped, while
    // bytes that are not UTF-8 become U+FFFD: "c", FF, "x" turns into "c", EF BF BD, "x".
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
        // The whole line is compared, so a changed member order or a lost newline fails the row
        // even if the JSON means the same.
        EXPECT_EQ(build_request(c.path_text, c.provider, c.model), c.line);
    }
}

// The environment as the function sees it: nullopt stands for an unset variable, and the user id
// is handed in, not looked up.
struct SocketPathCase {
    std::optional<std::string_view> dev_port;
    std::optional<std::string_view> tmpdir;
    unsigned uid;
    std::string path;
};

TEST(CommandSocketPath, TableOfEnvironments) {
    // Traced for port "4321", no TMPDIR and user 1000: /tmp, then vantu-1000, then cli-4321.sock.
    // A TMPDIR of "/run/t/" must not give a double slash.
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
        EXPECT_EQ(command_socket_path(c.dev_port, c.tmpdir, c.uid), c.path);
    }
}

TEST(AppArguments, ProviderPairBeforeModelPairEachValueOneArgument) {
    using Args = std::vector<std::string>;
    // A value with spaces or quotes stays one element, so it needs no quoting.
    EXPECT_EQ(app_arguments("/a \"b\"", nullopt, nullopt), (Args{"--cli-path", "/a \"b\""}));
    EXPECT_EQ(app_arguments("/p", "x y", nullopt), (Args{"--cli-path", "/p", "--cli-provider", "x y"}));
    EXPECT_EQ(app_arguments("/p", nullopt, ""), (Args{"--cli-path", "/p", "--cli-model", ""}));
    // The provider is empty but present, so its name and an empty element both appear. FF is not
    // valid UTF-8 and is replaced by EF BF BD.
    EXPECT_EQ(app_arguments("/p", "", "m\xff"),
              (Args{"--cli-path", "/p", "--cli-provider", "", "--cli-model", "m\xEF\xBF\xBD"}));
}

TEST(ExecutableCandidates, FixedTwoThenHomeWhenUsable) {
    using Args = std::vector<std::string>;
    // Without HOME only the system-wide paths remain, and their order is the order in which they
    // are tried.
    EXPECT_EQ(executable_candidates(nullopt), (Args{"/usr/bin/vantu", "/usr/local/bin/vantu"}));
    EXPECT_EQ(executable_candidates("/home/ana/"),
              (Args{"/usr/bin/vantu", "/usr/local/bin/vantu", "/home/ana/.local/bin/vantu"}));
    // An empty or relative HOME would run what the working directory holds.
    EXPECT_EQ(executable_candidates(""), (Args{"/usr/bin/vantu", "/usr/local/bin/vantu"}));
    EXPECT_EQ(executable_candidates("home/ana"), (Args{"/usr/bin/vantu", "/usr/local/bin/vantu"}));
}

// Gives each test a fresh temporary directory, so names such as "plain" and "dir" can be reused
// between tests without clashing.
class FindExecutable : public testing::Test {
protected:
    // Builds the full path of an entry without creating it; "missing" relies on that.
    std::string at(const char* name) const { return dir_ / name; }
    TempDir dir_;
};

TEST_F(FindExecutable, FirstExistingCandidateFollowingLinks) {
    vantu::test::write_file(at("plain"), "not executable", 0644);
    vantu::test::make_dir(at("dir"));
    // symlink does not require its target to exist, which is how the dangling link is made.
    ASSERT_EQ(::symlink(at("missing").c_str(), at("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(at("plain").c_str(), at("link").c_str()), 0);

    using Args = std::vector<std::string>;
    // A dangling link counts as absent, because the check follows it to a target that is not
    // there.
    EXPECT_EQ(find_executable(Args{at("missing"), at("dangling")}), nullopt);
    EXPECT_EQ(find_executable(Args{}), nullopt);
    // The result is the link's own path, and the later "plain" is not reached.
    EXPECT_EQ(find_executable(Args{at("dangling"), at("link"), at("plain")}), at("link"));
    // Existence is enough: a directory is chosen over the file after it. Reordering the two, as in
    // the next check, changes the answer.
    EXPECT_EQ(find_executable(Args{at("missing"), at("dir"), at("plain")}), at("dir"));
    EXPECT_EQ(find_executable(Args{at("plain"), at("dir")}), at("plain"));
}

TEST_F(FindExecutable, StartFailuresCarryTheSystemError) {
    vantu::test::write_file(at("plain"), "#!/bin/sh\n", 0644);
    vantu::test::make_dir(at("dir"));
    // The file may be executed but is no real ELF image, so the kernel refuses its format, not its
    // permissions. The literal is in two pieces because \x7f would otherwise take the E as another
    // hex digit.
    vantu::test::write_file(at("garbage"), "\x7f" "ELFnot really", 0755);
    const std::vector<std::string> args{"--cli-path", "/"};

    // The numbers are Linux errno values: 13 is EACCES, 2 is ENOENT and 8 is ENOEXEC. Executing a
    // directory counts as a permission error.
    const std::pair<const char*, std::string> cases[] = {
        {"dir", "Permission denied (os error 13)"},
        {"missing", "No such file or directory (os error 2)"},
        {"garbage", "Exec format error (os error 8)"},
    };
    for (const auto& [name, text] : cases) {
        vantu::Failure why;
        // The program's failure to execute must come back here as false with a reason, not be lost
        // in a detached process.
        EXPECT_FALSE(start_detached(at(name), args, &why)) << name;
        EXPECT_EQ(why.text(), text);
    }
}

TEST(TargetDirectory, AbsolutePathsAreCanonicalisedAndChecked) {
    TempDir dir;
    const std::string real = dir / "real";
    vantu::test::make_dir(real);
    vantu::test::write_file(dir / "file", "");
    ASSERT_EQ(::symlink(real.c_str(), (dir / "link").c_str()), 0);
    // Canonicalised because the temporary directory's own path may contain links, which the
    // resolved result would not.
    const std::string canonical_real = canonical_or_unchanged(real);

    TargetDirectory through_link;
    vantu::Failure why;
    // An assertion, not an expectation: the fields below mean nothing unless resolving succeeded.
    ASSERT_TRUE(resolve_target_directory(dir / "link/../real/.", &through_link, &why)) << why.text();
    EXPECT_EQ(through_link.path, canonical_real);
    EXPECT_EQ(through_link.text, canonical_real);

    TargetDirectory file;
    EXPECT_FALSE(resolve_target_directory(dir / "./file", &file, &why));
    // The message quotes the canonical path, so the "./" of the request is gone.
    EXPECT_EQ(why.text(), "Error: '" + canonical_or_unchanged(dir / "file") + "' is not a directory");

    // Nothing to resolve: the message shows the path as given, ".." and all.
    const std::string missing = dir / "no/such/../dir";
    TargetDirectory absent;
    EXPECT_FALSE(resolve_target_directory(missing, &absent, &why));
    EXPECT_EQ(why.text(), "Error: '" + missing + "' is not a directory");
}

TEST(TargetDirectory, InvalidUtf8NameIsUsedAsBytesAndShownWithReplacement) {
    TempDir dir;
    // The base is canonicalised before the odd name is added, so resolving has nothing left to
    // change and must return the same bytes.
    const std::string raw = canonical_or_unchanged(dir.path()) + "/d\xe2\x82\xff";
    vantu::test::make_dir(raw);
    TargetDirectory directory;
    vantu::Failure why;
    ASSERT_TRUE(resolve_target_directory(raw, &directory, &why)) << why.text();
    EXPECT_EQ(directory.path, raw);
    // `text` is for showing and cannot be used to open the directory: the replacement characters
    // no longer spell its name.
    EXPECT_EQ(directory.text, canonical_or_unchanged(dir.path()) + "/d\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TargetDirectory, RelativeAndMissingPathsJoinTheWorkingDirectory) {
    std::string cwd;
    vantu::Failure why;
    ASSERT_TRUE(current_directory(&cwd, &why)) << why.text();
    using Opt = std::optional<std::string>;
    // A request is appended to the working directory with one slash, so "" gives cwd plus "/"
    // while no request gives cwd alone. An absolute path is kept as it is, ".." included.
    const std::pair<Opt, std::string> cases[] = {
        {Opt{}, cwd},
        {Opt{""}, cwd + "/"},
        {Opt{"a/../b"}, cwd + "/a/../b"},
        {Opt{"/x/../y"}, "/x/../y"},
    };
    for (const auto& [requested, expected] : cases) {
        std::string path;
        EXPECT_TRUE(absolute_target_path(requested, &path, &why));
        EXPECT_EQ(path, expected);
    }
}

}  // namespace
