#include "common/standard_streams.hpp"

#include <fcntl.h>
#include <poll.h>

namespace vantu {

bool ensure_standard_streams_open() {
    // One poll tells which of the three are closed, and whether input waits.
    pollfd streams[3] = {{0, POLLIN, 0}, {1, 0, 0}, {2, 0, 0}};
    if (::poll(streams, 3, 0) <= 0) {
        return false;
    }
    bool input_ready = (streams[0].revents & (POLLIN | POLLHUP)) != 0;
    for (const pollfd& stream : streams) {
        if ((stream.revents & POLLNVAL) != 0) {
            // The lowest free descriptor is the closed one; it stays open for
            // the whole run on purpose.
            (void)::open("/dev/null", O_RDWR);
            input_ready = input_ready || stream.fd == 0;
        }
    }
    return input_ready;
}

}  // namespace vantu
