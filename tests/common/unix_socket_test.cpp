// Socket addresses: a socket of a checked directory is reached through its
// descriptor, unless only that longer path would not fit an address.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "common/unix_socket.hpp"

namespace {

std::string path_of(const vantu::UnixAddress& address) {
    return std::string(address.address.sun_path, address.length - offsetof(sockaddr_un, sun_path));
}

TEST(SocketAddressInDirectory, GoesThroughTheDescriptorWhenItFitsElseByThePathShown) {
    const std::string long_name(100, 'n');
    struct Case {
        std::string shown;
        std::string name;
        std::string expected;  // empty: refused
    };
    const Case cases[] = {
        {"/run/user/vantu-1000/hooks.sock", "hooks.sock", "/proc/self/fd/7/hooks.sock"},
        // /proc/self/fd/7/ and the name exceed 108 bytes, the path shown does not.
        {"/t/" + long_name, long_name, "/t/" + long_name},
        // What the user sees decides: 109 bytes are refused however short the
        // descriptor's path.
        {"/" + std::string(98, 'd') + "/" + "abcdefghi", "abcdefghi", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        vantu::UnixAddress address;
        vantu::Failure why;
        const bool fits = vantu::unix_address_in_dir(c.shown, 7, c.name, &address, &why);
        EXPECT_EQ(fits, !c.expected.empty());
        if (fits) {
            EXPECT_EQ(path_of(address), c.expected);
        } else {
            EXPECT_EQ(why.text(), "local socket name length exceeds capacity of sun_path of sockaddr_un");
        }
    }
}

}  // namespace
