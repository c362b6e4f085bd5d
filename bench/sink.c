/* Hook sockets that take every connection and discard what it carries, as
 * fast as one thread can: the benchmark measures the sender, not a
 * listener's bookkeeping.   sink PATH...  */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Binds one listening socket per path, then serves them all from one endless poll loop. Each
   connection is read to its end before the next is accepted, so senders must close or shut down
   their writing side for the others to get their turn. */
int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: sink PATH...\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const int count = argc - 1;
    struct pollfd *listeners = calloc((size_t)count, sizeof *listeners);
    for (int i = 0; i < count; ++i) {
        struct sockaddr_un address = {.sun_family = AF_UNIX};
        strncpy(address.sun_path, argv[i + 1], sizeof address.sun_path - 1);
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        /* A socket file left by an earlier run would make bind fail with EADDRINUSE. */
        unlink(argv[i + 1]);
        if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 4096) != 0) {
            perror(argv[i + 1]);
            return 1;
        }
        listeners[i] = (struct pollfd){listener, POLLIN, 0};
    }
    /* Static, so the 1 MiB stays off the stack. */
    static char buffer[1 << 20];
    for (;;) {
        if (poll(listeners, (nfds_t)count, -1) <= 0) {
            continue;
        }
        for (int i = 0; i < count; ++i) {
            if (!(listeners[i].revents & POLLIN)) {
                continue;
            }
            /* Takes one connection per ready listener each round; poll reports a listener again
               while more are queued. */
            int connection = accept(listeners[i].fd, NULL, NULL);
            if (connection < 0) {
                continue;
            }
            /* Ends at 0, when the sender has finished writing, or at -1 on an error. */
            while (read(connection, buffer, sizeof buffer) > 0) {
            }
            close(connection);
        }
    }
}
