// Where the status line's command finds its sh, the one lookup the run and
// doctor share: the absolute directories of PATH in order. An empty or
// relative entry would let the working directory (a cloned repository, say)
// supply it.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/spawn.hpp"
#include "harness.hpp"

namespace {

using vantu::test::TempDir;

TEST(FindInPath, SearchesAbsoluteEntriesInOrderAndTellsWhyNothingRuns) {
    TempDir root;
    const std::string none = root / "none";
    const std::string plain = root / "plain";
    const std::string runnable = root / "runnable";
    const std::string directory = root / "directory";
    vantu::test::make_dir(none);
    vantu::test::make_dir(plain);
    vantu::test::make_dir(runnable);
    vantu::test::make_dir(directory);
    vantu::test::write_file(plain + "/sh", "#!/bin/true\n", 0644);
    vantu::test::write_file(runnable + "/sh", "#!/bin/true\n", 0755);
    vantu::test::make_dir(directory + "/sh", 0755);

    struct Case {
        std::string path;
        std::string found;  // empty: none, for the error below
        int error;
    };
    const Case cases[] = {
        {none + ":" + runnable, runnable + "/sh", 0},
        {plain + ":" + directory + ":" + runnable + "/", runnable + "/sh", 0},
        {none, "", ENOENT},
        {":.:rel:" + runnable, runnable + "/sh", 0},
        // A relative entry that does hold a runnable sh is passed over.
        {std::filesystem::relative(runnable).string() + "::" + none, "", ENOENT},
        {none + ":" + plain, "", EACCES},
        {directory, "", EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string shell;
        vantu::Failure why;
        const bool found = vantu::find_in_path("sh", c.path.c_str(), &shell, &why);
        EXPECT_EQ(found, !c.found.empty());
        if (found) {
            EXPECT_EQ(shell, c.found);
        } else {
            EXPECT_EQ(why.os_error, c.error);
        }
    }
    // Without PATH, the system's default places.
    std::string shell;
    vantu::Failure why;
    ASSERT_TRUE(vantu::find_in_path("sh", nullptr, &shell, &why));
    EXPECT_TRUE(shell == "/bin/sh" || shell == "/usr/bin/sh") << shell;
}

}  // namespace
