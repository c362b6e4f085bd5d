// Socket addresses: a socket of a checked directory is reached by its name
// from inside that directory, a relative path from the working directory
// the visit left, and the working directory is as before once it ends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/unix_socket.hpp"

namespace {

std::string path_of(const vantu::UnixAddress& address) {
    return std::string(address.address.sun_path, address.length - offsetof(sockaddr_un, sun_path));
}

TEST(SocketAddressInDirectory, IsTheNameWhileThePathShownHasToFit) {
    const std::string long_name(100, 'n');
    struct Case {
        std::string shown;
        std::string name;
        bool fits;
    };
    const Case cases[] = {
        {"/run/user/vantu-1000/hooks.sock", "hooks.sock", true},
        {"/t/" + long_name, long_name, true},
        // What the user sees decides: 109 bytes are refused however short the name.
        {"/" + std::string(98, 'd') + "/" + "abcdefghi", "abcdefghi", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        vantu::DirectoryVisit visit(-1);
        vantu::UnixAddress address;
        vantu::Failure why;
        const bool fits = vantu::unix_address_in_dir(c.shown, &visit, c.name, &address, &why);
        EXPECT_EQ(fits, c.fits);
        if (fits) {
            EXPECT_EQ(path_of(address), c.name);
            EXPECT_EQ(address.visit, &visit);
            EXPECT_TRUE(address.in_visited_dir);
        } else {
            EXPECT_EQ(why.text(), "local socket name length exceeds capacity of sun_path of sockaddr_un");
        }
    }
}

// A listening socket at `path` (relative to the working directory).
int listen_at(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ADD_FAILURE() << "cannot listen at " << path;
    }
    return fd;
}

ino_t inode_of(const char* path) {
    struct stat status {};
    EXPECT_EQ(::stat(path, &status), 0) << path;
    return status.st_ino;
}

class DirectoryVisitTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vantu-visit-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(::mkdir((root_ + "/checked").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((root_ + "/cwd").c_str(), 0700), 0);
        old_cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(old_cwd_, 0);
        ASSERT_EQ(::chdir((root_ + "/cwd").c_str()), 0);
        dir_fd_ = ::open((root_ + "/checked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd_, 0);
    }
    void TearDown() override {
        if (old_cwd_ >= 0) {
            EXPECT_EQ(::fchdir(old_cwd_), 0);
            ::close(old_cwd_);
        }
        if (dir_fd_ >= 0) {
            ::close(dir_fd_);
        }
        for (const char* name : {"/cwd/app.sock", "/swapped/app.sock"}) {
            ::unlink((root_ + name).c_str());
        }
        for (const char* name : {"/checked", "/cwd", "/swapped", ""}) {
            ::rmdir((root_ + name).c_str());
        }
    }

    bool connects(const vantu::UnixAddress& address) {
        vantu::UniqueFd socket;
        vantu::Failure why;
        return vantu::connect_unix(address, 1, &socket, &why);
    }

    std::string root_;
    int old_cwd_ = -1;
    int dir_fd_ = -1;
};

// A directory put in the checked one's place after the check is never the
// one connected into, and a relative entry still means the working
// directory the run started in.
TEST_F(DirectoryVisitTest, ConnectsIntoTheCheckedDirectoryAndRelativePathsFromTheWorkingOne) {
    const int checked_listener = listen_at(root_ + "/checked/app.sock");
    const int cwd_listener = listen_at("app.sock");
    const ino_t working = inode_of(".");
    // The checked directory is swapped for an empty one after the check.
    ASSERT_EQ(::rename((root_ + "/checked").c_str(), (root_ + "/swapped").c_str()), 0);
    ASSERT_EQ(::mkdir((root_ + "/checked").c_str(), 0700), 0);
    vantu::Failure why;
    {
        vantu::DirectoryVisit visit(dir_fd_);
        vantu::UnixAddress in_dir;
        vantu::UnixAddress relative;
        ASSERT_TRUE(vantu::unix_address_in_dir(root_ + "/checked/app.sock", &visit, "app.sock", &in_dir, &why));
        ASSERT_TRUE(vantu::unix_address("app.sock", &relative, &why, &visit));
        EXPECT_TRUE(connects(in_dir));
        EXPECT_TRUE(connects(relative));
        EXPECT_TRUE(connects(in_dir));
        EXPECT_EQ(inode_of("."), inode_of((root_ + "/swapped").c_str()));
    }
    EXPECT_EQ(inode_of("."), working);
    for (const int listener : {checked_listener, cwd_listener}) {
        int accepted = 0;
        for (int connection; (connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            ::close(connection);
            ++accepted;
        }
        EXPECT_EQ(accepted, listener == checked_listener ? 2 : 1);
        ::close(listener);
    }
}

}  // namespace
