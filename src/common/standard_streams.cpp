#include "common/standard_streams.hpp"

#include <fcntl.h>
#include <poll.h>

namespace vantu {

void ensure_standard_streams_open() {
    // One poll tells which of the three are closed.
    pollfd streams[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (::poll(streams, 3, 0) <= 0) {
        return;
    }
    for (const pollfd& stream : streams) {
        if ((stream.revents & POLLNVAL) != 0) {
            // The lowest free descriptor is the closed one; it stays open for
            // the whole run on purpose.
            (void)::open("/dev/null", O_RDWR);
        }
    }
}

}  // namespace vantu
