// Where the runtime directory is, and when it can be trusted.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime_dir.hpp"

namespace {

// The choice takes two steps: temp_base picks the base, then runtime_dir_path appends a name built
// from the uid. With "rel" and "" neither value is absolute, so the base falls back to "/tmp" and
// the result is "/tmp/vantu-1000".
TEST(RuntimeDirPath, ChoosesTheFirstAbsoluteOfTmpdirAndTmpElseSlashTmp) {
    using std::nullopt;
    const std::string name = "vantu-1000";
    struct Case {
        std::optional<std::string_view> tmpdir;
        std::optional<std::string_view> tmp;
        std::string dir;
    };
    // The chosen base is not normalised: "/a//b/../" keeps its double slash and "..", and its
    // trailing slash serves as the separator.
    const std::vector<Case> cases = {
        {nullopt, nullopt, "/tmp/" + name},
        {"/var/tmp/", nullopt, "/var/tmp/" + name},
        {"/x", "/y", "/x/" + name},
        {nullopt, "/y", "/y/" + name},
        {"/a//b/../", nullopt, "/a//b/../" + name},
        // Empty or relative values count as unset: the working directory
        // must not decide where events go.
        {"", "/y", "/y/" + name},
        {"", nullopt, "/tmp/" + name},
        {"rel", "", "/tmp/" + name},
        {nullopt, "./t", "/tmp/" + name},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vantu::runtime_dir_path(vantu::temp_base(c.tmpdir, c.tmp), 1000), c.dir);
    }
}

// The file type is judged before the mode, so a 0777 link is "not a directory". Write access for
// others is reported ahead of the group's: 0777 has both bits set, yet names other users.
TEST(RuntimeDirTrust, OnlyADirectoryOfTheUserOrRootWithoutGroupOrOtherWriteIsPrivate) {
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
        bool is_private;
        std::string reason;
    };
    // Only the write bits count against a mode: 0755 passes, while 0720 fails on 020 and 0702 on
    // 002. The sticky bit in 01777 does not excuse write access for others, even when root owns
    // the directory.
    const std::vector<Case> cases = {
        {S_IFDIR | 0700, 1000, 1000, true, ""},
        {S_IFDIR | 0755, 0, 0, true, ""},
        {S_IFDIR | 0755, 1000, 100, true, ""},  // a shared group that cannot write
        // Group write, even by the user's private group: others may be in it.
        {S_IFDIR | 0775, 1000, 1000, false, "writable by group 1000"},
        {S_IFDIR | 02775, 0, 1000, false, "writable by group 1000"},
        {S_IFDIR | 0770, 1000, 100, false, "writable by group 100"},
        {S_IFDIR | 0720, 1000, 1001, false, "writable by group 1001"},
        {S_IFDIR | 0700, 65534, 1000, false, "owned by uid 65534"},
        {S_IFDIR | 0777, 1000, 100, false, "writable by other users"},
        {S_IFDIR | 0702, 1000, 1000, false, "writable by other users"},
        {S_IFDIR | 01777, 0, 0, false, "writable by other users"},
        {S_IFLNK | 0777, 1000, 1000, false, "not a directory"},
        {S_IFREG | 0600, 1000, 1000, false, "not a directory"},
        {S_IFSOCK | 0700, 1000, 1000, false, "not a directory"},
    };
    for (const Case& c : cases) {
        // A filled-in struct stands for a real directory, so owners such as 0 and 65534 can be
        // tested without the right to change ownership. The braces zero the fields not set below.
        struct stat status {};
        status.st_mode = c.mode;
        status.st_uid = c.owner;
        status.st_gid = c.group;
        // A new Failure for each row keeps an earlier reason from showing up in a private row,
        // which expects empty text.
        vantu::Failure why;
        EXPECT_EQ(vantu::dir_is_private(status, 1000, &why), c.is_private)
            << std::oct << c.mode << std::dec << " " << c.owner << ":" << c.group;
        EXPECT_EQ(why.text(), c.reason);
    }
}

}  // namespace
