// Where the runtime directory is, and when it can be trusted.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime_dir.hpp"

namespace {

TEST(RuntimeDirPath, ChoosesTheFirstAbsoluteOfTmpdirAndTmpElseSlashTmp) {
    using std::nullopt;
    const std::string name = "vantu-1000";
    struct Case {
        std::optional<std::string_view> tmpdir;
        std::optional<std::string_view> tmp;
        std::string dir;
    };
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

TEST(RuntimeDirTrust, OnlyADirectoryOfTheUserOrRootThatOthersCannotWriteIsPrivate) {
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
        gid_t real_group;
        bool is_private;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {S_IFDIR | 0700, 1000, 1000, 1000, true, ""},
        {S_IFDIR | 0775, 1000, 1000, 1000, true, ""},  // the user's private group
        {S_IFDIR | 02775, 0, 1000, 1000, true, ""},
        {S_IFDIR | 0755, 0, 0, 1000, true, ""},
        {S_IFDIR | 0755, 1000, 100, 100, true, ""},  // a shared group that cannot write
        // A shared group, however it is shared.
        {S_IFDIR | 0775, 1000, 100, 100, false, "writable by group 100"},
        {S_IFDIR | 02775, 0, 100, 1000, false, "writable by group 100"},
        {S_IFDIR | 0770, 1000, 1000, 100, false, "writable by group 1000"},
        {S_IFDIR | 0770, 1000, 1001, 1001, false, "writable by group 1001"},
        {S_IFDIR | 0700, 65534, 1000, 1000, false, "owned by uid 65534"},
        {S_IFDIR | 0777, 1000, 100, 100, false, "writable by other users"},
        {S_IFDIR | 01777, 0, 0, 1000, false, "writable by other users"},
        {S_IFLNK | 0777, 1000, 1000, 1000, false, "not a directory"},
        {S_IFREG | 0660, 1000, 100, 100, false, "not a directory"},
        {S_IFSOCK | 0700, 1000, 1000, 1000, false, "not a directory"},
    };
    for (const Case& c : cases) {
        struct stat status {};
        status.st_mode = c.mode;
        status.st_uid = c.owner;
        status.st_gid = c.group;
        vantu::Failure why;
        EXPECT_EQ(vantu::dir_is_private(status, 1000, c.real_group, &why), c.is_private)
            << std::oct << c.mode << std::dec << " " << c.owner << ":" << c.group << " real gid " << c.real_group;
        EXPECT_EQ(why.text(), c.reason);
    }
}

// The bytes of a system.posix_acl_access value: version 2, then the
// entries, little-endian.
std::string acl_value(const std::vector<vantu::AclEntry>& entries, std::uint32_t version = 2) {
    std::string bytes;
    const auto put = [&bytes](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes += static_cast<char>((value >> (8 * i)) & 0xff);
        }
    };
    put(version, 4);
    for (const vantu::AclEntry& entry : entries) {
        put(entry.tag, 2);
        put(entry.perm, 2);
        put(entry.id, 4);
    }
    return bytes;
}

using Acl = std::vector<vantu::AclEntry>;
constexpr std::uint32_t no_id = 0xffffffff;
constexpr std::uint16_t rwx = 7;
constexpr std::uint16_t r_x = 5;

// What `chmod 0775` plus one named entry gives a directory of 1000:1000.
Acl with_named(std::uint16_t tag, std::uint32_t id, std::uint16_t perm, std::uint16_t mask = rwx) {
    return {{vantu::AclEntry::user_obj, rwx, no_id}, {tag, perm, id},  {vantu::AclEntry::group_obj, rwx, no_id},
            {vantu::AclEntry::mask, mask, no_id},    {vantu::AclEntry::other, r_x, no_id}};
}

TEST(AccessAcl, ParsesTheKernelsLayoutAndRejectsAnythingElse) {
    const Acl acl = with_named(vantu::AclEntry::user, 0x12345678, rwx);
    Acl parsed;
    vantu::Failure why;
    ASSERT_TRUE(vantu::parse_access_acl(acl_value(acl), &parsed, &why)) << why.text();
    ASSERT_EQ(parsed.size(), acl.size());
    for (std::size_t i = 0; i < acl.size(); ++i) {
        EXPECT_EQ(parsed[i].tag, acl[i].tag) << i;
        EXPECT_EQ(parsed[i].perm, acl[i].perm) << i;
        EXPECT_EQ(parsed[i].id, acl[i].id) << i;
    }
    EXPECT_TRUE(vantu::parse_access_acl(acl_value({}), &parsed, &why));
    EXPECT_TRUE(parsed.empty());

    const std::string good = acl_value(acl);
    for (const std::string& bad : {std::string(), good.substr(0, 3), good.substr(0, good.size() - 1),
                                   good + "\x01", acl_value(acl, 1), acl_value(acl, 0x02000000)}) {
        EXPECT_FALSE(vantu::parse_access_acl(bad, &parsed, &why)) << bad.size();
        EXPECT_EQ(why.text(), "malformed ACL");
    }
}

TEST(AccessAcl, OnlyWriteThatReachesSomeoneElseThroughTheMaskCounts) {
    using vantu::AclEntry;
    struct Case {
        const char* name;
        Acl acl;
        bool is_private;
    };
    const std::vector<Case> cases = {
        {"no ACL", {}, true},
        {"named user with write", with_named(AclEntry::user, 1001, rwx), false},
        {"named user with write alone", with_named(AclEntry::user, 1001, AclEntry::write), false},
        {"named root with write", with_named(AclEntry::user, 0, rwx), false},
        {"named group with write", with_named(AclEntry::group, 100, rwx), false},
        {"named user without write", with_named(AclEntry::user, 1001, r_x), true},
        {"named group without write", with_named(AclEntry::group, 100, r_x), true},
        {"mask takes write away", with_named(AclEntry::user, 1001, rwx, r_x), true},
        {"mask takes write away from a group", with_named(AclEntry::group, 100, rwx, r_x), true},
        {"the user named", with_named(AclEntry::user, 1000, rwx), true},
        {"the user's private group named", with_named(AclEntry::group, 1000, rwx), true},
        // Tags that are not named entries never name someone else.
        {"owner and group entries only",
         {{AclEntry::user_obj, rwx, no_id}, {AclEntry::group_obj, rwx, no_id}, {AclEntry::other, r_x, no_id}},
         true},
        // The kernel never stores this, but nothing is masked without a mask.
        {"named user with write and no mask", {{AclEntry::user, rwx, 1001}}, false},
    };
    for (const Case& c : cases) {
        vantu::Failure why;
        EXPECT_EQ(vantu::acl_is_private(c.acl, 1000, 1000, &why), c.is_private) << c.name;
        EXPECT_EQ(why.text(), c.is_private ? "" : "writable through an ACL") << c.name;
    }
}

}  // namespace
