#pragma once

// Tests that act as other users: give files to another uid, run processes
// as one. Root can. A normal user can once the test process has moved into
// a user namespace mapped from the user's subordinate ids (/etc/subuid,
// /etc/subgid, through newuidmap and newgidmap): there it keeps its own uid
// and gid and holds every capability, while the other ids below 65536
// (65534 among them) belong to others. The programs it runs still run as
// the user, without capabilities, and see what the test gave away as
// another user's.

#include <gtest/gtest.h>

#include <string>

namespace vantu::test {

// Whether this process can act as other users. The first call of a normal
// user's process moves it, for good, so it must come before the test starts
// any thread.
bool other_users_available();
// Why not, and what to install or enable, when other_users_available() is
// false.
std::string other_users_unavailable_reason();
// Whether this process has moved into the namespace of other users (never
// for root, who needs no move).
bool among_other_users();
// What to enable where a normal user may not make a user namespace.
std::string user_namespace_advice();

// Another user's process (uid and gid `uid`, no supplementary groups)
// connects to the Unix-domain socket at `path`, sends `message`, ends its
// stream and waits up to 30 s for the listener to close its end. With
// `override_permissions` it holds CAP_DAC_OVERRIDE, as a process that can
// reach the socket whatever its file's mode; otherwise no capability. 0
// when it was sent and closed, else the errno of the step that failed.
// The test must be able to act as other users (other_users_available()).
int send_as_other_user(const std::string& path, const std::string& message, unsigned uid, bool override_permissions);

}  // namespace vantu::test

// Skips the current test, with what it needs, unless the process can act as
// other users (see other_users_available; use it before starting threads).
#define VANTU_SKIP_WITHOUT_OTHER_USERS()                                                          \
    do {                                                                                          \
        if (!::vantu::test::other_users_available()) {                                            \
            GTEST_SKIP() << "needs other users: " << ::vantu::test::other_users_unavailable_reason(); \
        }                                                                                         \
    } while (false)
