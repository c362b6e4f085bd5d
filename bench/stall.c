/* Hook sockets that stall their sender until its bound gives up on them, for
 * the worst case of a hook run:
 *   stall unread PATH...   accept every connection and never read from it
 *   stall full PATH...     never accept, with the queue kept full
 * Runs until killed. */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int listen_at(const char *path, int backlog, struct sockaddr_un *address) {
    *address = (struct sockaddr_un){.sun_family = AF_UNIX};
    strncpy(address->sun_path, path, sizeof address->sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path);
    if (fd < 0 || bind(fd, (struct sockaddr *)address, sizeof *address) != 0 || listen(fd, backlog) != 0) {
        perror(path);
        return -1;
    }
    return fd;
}

int main(int argc, char **argv) {
    const int unread = argc >= 3 && strcmp(argv[1], "unread") == 0;
    if (argc < 3 || (!unread && strcmp(argv[1], "full") != 0)) {
        fprintf(stderr, "usage: stall unread|full PATH...\n");
        return 2;
    }
    /* Each listener holds a few descriptors: as many as allowed. */
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int count = argc - 2;
    struct pollfd *listeners = calloc((size_t)count, sizeof *listeners);
    for (int i = 0; i < count; ++i) {
        struct sockaddr_un address;
        listeners[i] = (struct pollfd){listen_at(argv[i + 2], unread ? 128 : 0, &address), POLLIN, 0};
        if (listeners[i].fd < 0) {
            return 1;
        }
        /* Connections of our own fill the queue until it has no room. */
        while (!unread) {
            int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (connect(filler, (struct sockaddr *)&address, sizeof address) != 0) {
                close(filler);
                break;
            }
        }
    }
    for (;;) {
        if (!unread) {
            pause();
            continue;
        }
        /* Accepted connections are held open, never read. */
        if (poll(listeners, (nfds_t)count, -1) > 0) {
            for (int i = 0; i < count; ++i) {
                if (listeners[i].revents & POLLIN) {
                    (void)accept(listeners[i].fd, NULL, NULL);
                }
            }
        }
    }
}
