// The kernel's table of Unix-domain sockets, as doctor reads it to tell
// whether anything listens at a path without connecting there.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
