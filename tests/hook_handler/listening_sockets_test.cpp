// The kernel's table of Unix-domain sockets, as doctor reads it to tell
// whether anything listens at a path without connecting there.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "listening_sockets.hpp"

namespace {

using Paths = std::vector<std::string>;

TEST(ListeningSockets, KeepsOnlyListeningStreamSocketsWithAPath) {
    // Flags 00010000 marks a socket that accepts connections; Type 0001 is a
    // stream socket, 0002 a datagram one; St 01 is unconnected, 03 connected.
    const std::string table =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 21001 /run/user/1000/vantu-1000/a.sock\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 21002 /run/user/1000/vantu-1000/a.sock\n"
        "0000000000000000: 00000002 00000000 00000000 0001 01 21003 /tmp/bound-only.sock\n"
        "0000000000000000: 00000002 00000000 00000000 0002 01 21004 /run/systemd/notify\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 21005 @/tmp/.X11-unix/X0\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01   276\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 21006 /tmp/with two  spaces.sock\n"
        "0000000000000000: 00000002 00000000 00010000 0005 01 21007 /tmp/seqpacket.sock\n"
        "garbage line\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 21008 /tmp/last.sock";
    EXPECT_EQ(vantu::hook::parse_listening_sockets(table),
              (Paths{"/run/user/1000/vantu-1000/a.sock", "/tmp/with two  spaces.sock", "/tmp/last.sock"}));
    EXPECT_EQ(vantu::hook::parse_listening_sockets(""), Paths{});
    // The header line is never an entry, whatever it holds.
    EXPECT_EQ(vantu::hook::parse_listening_sockets("0000000000000000: 00000002 00000000 00010000 0001 01 1 /x\n"),
              Paths{});
}

TEST(ListeningSockets, MatchesPathsComponentByComponent) {
    const Paths listening = {"/run/x/a.sock", "/tmp/b.sock"};
    EXPECT_TRUE(vantu::hook::is_listening(listening, "/run/x/a.sock"));
    EXPECT_TRUE(vantu::hook::is_listening(listening, "/run//x/./a.sock"));
    EXPECT_FALSE(vantu::hook::is_listening(listening, "/run/x/../x/a.sock"));
    EXPECT_FALSE(vantu::hook::is_listening(listening, "/run/x/c.sock"));
    EXPECT_FALSE(vantu::hook::is_listening({}, "/run/x/a.sock"));
}

// The kernel's own answer, for sockets this test binds: a listening one is
// there by its file, a bound one that does not listen is not, and neither
// is a file that is no socket.
TEST(ListeningSockets, KernelNamesListeningSocketsByTheirFile) {
    char pattern[] = "/tmp/vantu-listening-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const auto bound = [](const std::string& path, bool listen) {
        vantu::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        if (listen) {
            EXPECT_EQ(::listen(fd.get(), 1), 0);
        }
        return fd;
    };
    const vantu::UniqueFd listening = bound(dir + "/listening.sock", true);
    const vantu::UniqueFd quiet = bound(dir + "/bound.sock", false);

    std::vector<vantu::hook::SocketFile> files;
    vantu::Failure why;
    const bool asked = vantu::hook::query_listening_socket_files(&files, &why);
    const auto listens = [&files](const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return vantu::hook::is_listening_file(files, status);
    };
    if (asked) {
        EXPECT_TRUE(listens(dir + "/listening.sock"));
        EXPECT_FALSE(listens(dir + "/bound.sock"));
        EXPECT_FALSE(listens(dir));
    }
    for (const char* name : {"/listening.sock", "/bound.sock"}) {
        ::unlink((dir + name).c_str());
    }
    ::rmdir(dir.c_str());
    if (!asked) {
        GTEST_SKIP() << "the kernel cannot be asked here (" << why.text() << "): needs sock_diag for Unix sockets";
    }
}

// The kernel names a socket's file by its device (major and minor number)
// and the low 32 bits of its inode number: all three must match a file's
// status, and nothing else of it.
TEST(ListeningSockets, FileMatchesOnlyOnItsDeviceAndInodeNumbers) {
    struct stat status {};
    status.st_dev = makedev(259, 0x12345);
    status.st_ino = 0x100002a2aULL;
    status.st_mode = S_IFSOCK | 0755;
    using vantu::hook::SocketFile;
    struct Case {
        const char* name;
        SocketFile file;
        bool listening;
    };
    const Case cases[] = {
        {"the same file", {259, 0x12345, 0x2a2a}, true},
        {"major one less", {258, 0x12345, 0x2a2a}, false},
        {"major one more", {260, 0x12345, 0x2a2a}, false},
        {"minor one less", {259, 0x12344, 0x2a2a}, false},
        {"minor one more", {259, 0x12346, 0x2a2a}, false},
        {"inode one less", {259, 0x12345, 0x2a29}, false},
        {"inode one more", {259, 0x12345, 0x2a2b}, false},
        {"major and minor swapped", {0x12345, 259, 0x2a2a}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vantu::hook::is_listening_file({c.file}, status), c.listening);
        // Among other sockets' files, before and after it.
        const SocketFile before{8, 1, 0x2a2a};
        const SocketFile after{259, 0x12345, 0x2a2c};
        EXPECT_EQ(vantu::hook::is_listening_file({before, c.file, after}, status), c.listening);
    }
    EXPECT_FALSE(vantu::hook::is_listening_file({}, status));
}

}  // namespace
