// Socket addresses, and a connect that fails: a socket of a checked
// directory is addressed by its name while the path the user knows has to
// fit, and a socket whose connect failed is still unconnected.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "common/unix_socket.hpp"
#include "harness.hpp"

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
        vantu::UnixAddress address;
        vantu::Failure why;
        const bool fits = vantu::unix_address_in_dir(c.shown, c.name, &address, &why);
        EXPECT_EQ(fits, c.fits);
        if (fits) {
            EXPECT_EQ(path_of(address), c.name);
        } else {
            EXPECT_EQ(why.text(), "local socket name length exceeds capacity of sun_path of sockaddr_un");
        }
    }
}

// A round gives a socket whose connect failed to its next target, whatever
// the connect failed for.
TEST(ConnectStep, SocketWhoseConnectFailedConnectsToTheNextListener) {
    const vantu::test::TempDir dir;
    const vantu::test::BoundSocket not_listening(dir / "bound.sock");
    const vantu::UniqueFd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    vantu::UnixAddress datagram_address;
    vantu::Failure why;
    ASSERT_TRUE(vantu::unix_address(dir / "datagram.sock", &datagram_address, &why));
    ASSERT_EQ(::bind(datagram.get(), reinterpret_cast<const sockaddr*>(&datagram_address.address),
                     datagram_address.length),
              0);
    vantu::test::write_file(dir / "file", "");
    vantu::test::SocketListener live(dir / "live.sock");
    struct Case {
        std::string path;
        int error;
    };
    const Case failing[] = {
        {dir / "gone.sock", ENOENT},
        {dir / "bound.sock", ECONNREFUSED},
        {dir / "datagram.sock", EPROTOTYPE},
        {dir / "file", ECONNREFUSED},
        {dir / "file/below.sock", ENOTDIR},
    };
    vantu::UniqueFd socket;
    ASSERT_TRUE(vantu::open_unix_socket(&socket, &why));
    for (const Case& c : failing) {
        SCOPED_TRACE(c.path);
        vantu::UnixAddress address;
        ASSERT_TRUE(vantu::unix_address(c.path, &address, &why));
        EXPECT_EQ(vantu::connect_step(socket.get(), address, &why), vantu::ConnectStep::failed);
        EXPECT_EQ(why.os_error, c.error);
    }

    vantu::UnixAddress address;
    ASSERT_TRUE(vantu::unix_address(live.path(), &address, &why));
    ASSERT_EQ(vantu::connect_step(socket.get(), address, &why), vantu::ConnectStep::connected) << why.text();
    ASSERT_EQ(::send(socket.get(), "hello\n", 6, MSG_NOSIGNAL), 6);
    ASSERT_EQ(::shutdown(socket.get(), SHUT_WR), 0);
    EXPECT_EQ(live.wait_for_messages(1), std::vector<std::string>{"hello\n"});
}

}  // namespace
