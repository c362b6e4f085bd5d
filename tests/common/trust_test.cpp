#include "common/trust.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A file others could ever write is as good as theirs, whatever directory it
// sits in now: they may keep a link or a descriptor to it.
TEST(OnlyUserCanWrite, JudgesTheFileByItsOwnOwnerAndMode) {
    struct Case {
        mode_t mode;
        uid_t owner;
        std::string reason;  // empty: this user's alone
    };
    const std::vector<Case> cases = {
        {0600, 1000, ""},
        {0644, 1000, ""},
        {0755, 0, ""},
        {0444, 1000, ""},
        {0666, 1000, "writable by other users"},
        {0646, 1000, "writable by other users"},
        {0662, 0, "writable by other users"},
        {0664, 1000, "writable by group 1234"},
        {0660, 1000, "writable by group 1234"},
        {0620, 0, "writable by group 1234"},
        {0600, 1001, "owned by uid 1001"},
        {0666, 65534, "owned by uid 65534"},  // the owner is told first
    };
    for (const Case& c : cases) {
        struct stat file {};
        file.st_mode = S_IFREG | c.mode;
        file.st_uid = c.owner;
        file.st_gid = 1234;
        vantu::Failure why;
        EXPECT_EQ(vantu::only_user_can_write(file, 1000, &why), c.reason.empty())
            << std::oct << c.mode << std::dec << " owned by " << c.owner;
        EXPECT_EQ(why.text(), c.reason) << std::oct << c.mode << std::dec << " owned by " << c.owner;
    }
}

// A file at a fixed name in a directory everyone may write is the user's to
// append to only when it is the user's own, root's not counting; its group
// and other access go, and nothing else of its mode.
TEST(OwnedByUser, RootsFileIsNotTheUsersOwnAndOnlyOthersAccessIsDropped) {
    struct Case {
        mode_t mode;
        uid_t owner;
        bool own;
        bool others_access;
        mode_t owner_only;
    };
    const std::vector<Case> cases = {
        {0600, 1000, true, false, 0600},
        {0644, 1000, true, true, 0600},
        {0604, 1000, true, true, 0600},
        {0640, 1000, true, true, 0600},
        {04777, 1000, true, true, 04700},
        {0600, 0, false, false, 0600},
        {0666, 1001, false, true, 0600},
    };
    for (const Case& c : cases) {
        struct stat file {};
        file.st_mode = S_IFREG | c.mode;
        file.st_uid = c.owner;
        EXPECT_EQ(vantu::is_owned_by_user(file, 1000), c.own) << c.owner;
        EXPECT_EQ(vantu::others_can_access(file), c.others_access) << std::oct << c.mode;
        EXPECT_EQ(vantu::owner_access_only(file), c.owner_only) << std::oct << c.mode;
    }
}

}  // namespace
