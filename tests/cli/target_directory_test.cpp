// Resolving and checking the target directory.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <utility>

#include "harness.hpp"
#include "target_directory.hpp"

namespace {

using namespace vantu::cli;
using vantu::test::TempDir;

// Checks how a requested directory becomes an absolute, canonical and verified one, using real
// directories, files and links. Resolving yields two forms of the result: the raw bytes of the
// path and a text fit for display. A failure is reported through a message that quotes the path.
TEST(TargetDirectory, AbsolutePathsAreCanonicalisedAndChecked) {
    TempDir dir;
    const std::string real = dir / "real";
    vantu::test::make_dir(real);
    vantu::test::write_file(dir / "file", "");
    ASSERT_EQ(::symlink(real.c_str(), (dir / "link").c_str()), 0);
    // The temporary directory may itself lie behind a link, so the expected value is canonicalised
    // too.
    const std::string canonical_real = canonical_or_unchanged(real);

    TargetDirectory through_link;
    vantu::Failure why;
    // The link leads to real, ".." from there to its parent, and "real/." back again, so the
    // result must equal canonical_real.
    ASSERT_TRUE(resolve_target_directory(dir / "link/../real/.", &through_link, &why)) << why.text();
    EXPECT_EQ(through_link.path, canonical_real);
    EXPECT_EQ(through_link.text, canonical_real);

    TargetDirectory file;
    EXPECT_FALSE(resolve_target_directory(dir / "./file", &file, &why));
    EXPECT_EQ(why.text(), "Error: '" + canonical_or_unchanged(dir / "file") + "' is not a directory");

    // Nothing to resolve: the message shows the path as given, ".." and all.
    const std::string missing = dir / "no/such/../dir";
    TargetDirectory absent;
    EXPECT_FALSE(resolve_target_directory(missing, &absent, &why));
    EXPECT_EQ(why.text(), "Error: '" + missing + "' is not a directory");
}

TEST(TargetDirectory, InvalidUtf8NameIsUsedAsBytesAndShownWithReplacement) {
    TempDir dir;
    // E2 82 starts a three-byte character that FF cannot complete, so the text gets two
    // replacements: one for the cut-off pair and one for FF.
    const std::string raw = canonical_or_unchanged(dir.path()) + "/d\xe2\x82\xff";
    vantu::test::make_dir(raw);
    TargetDirectory directory;
    vantu::Failure why;
    ASSERT_TRUE(resolve_target_directory(raw, &directory, &why)) << why.text();
    EXPECT_EQ(directory.path, raw);
    EXPECT_EQ(directory.text, canonical_or_unchanged(dir.path()) + "/d\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TargetDirectory, RelativeAndMissingPathsJoinTheWorkingDirectory) {
    std::string cwd;
    vantu::Failure why;
    ASSERT_TRUE(current_directory(&cwd, &why)) << why.text();
    using Opt = std::optional<std::string>;
    // The joining is purely textual: ".." stays, and the directories need not exist. An empty
    // request differs from none by the slash it adds.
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
