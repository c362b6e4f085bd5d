/* The floor for one hook-mode run: only the work no forwarder can skip.
 * Reads standard input, reads the registry, and for each socket it lists
 * connects, writes the event and a newline and shuts down; then exits. No checks, no log,
 * no diagnostics. Built static, like the forwarder. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

static char *read_fd(int fd, size_t *size) {
    size_t capacity = 4096, used = 0;
    char *data = malloc(capacity);
    for (;;) {
        if (used == capacity) {
            capacity *= 2;
            data = realloc(data, capacity);
        }
        ssize_t n = read(fd, data + used, capacity - used);
        if (n <= 0) {
            break;
        }
        used += (size_t)n;
    }
    *size = used;
    return data;
}

int main(void) {
    size_t event_size = 0, registry_size = 0;
    char *event = read_fd(0, &event_size);
    const char *base = getenv("TMPDIR");
    char path[4096];
    snprintf(path, sizeof path, "%s/vantu-%u/active-hook-sockets", base ? base : "/tmp", (unsigned)getuid());
    int registry = open(path, O_RDONLY | O_CLOEXEC);
    if (registry < 0) {
        return 0;
    }
    char *text = read_fd(registry, &registry_size);
    close(registry);
    /* Every line of the registry is a target. */
    char *line = text, *stop = text + registry_size;
    while (line < stop) {
        char *end = memchr(line, '\n', (size_t)(stop - line));
        size_t length = end ? (size_t)(end - line) : (size_t)(stop - line);
        struct sockaddr_un address = {.sun_family = AF_UNIX};
        memcpy(address.sun_path, line, length < sizeof address.sun_path ? length : sizeof address.sun_path - 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, (struct sockaddr *)&address, sizeof address) == 0) {
            struct iovec parts[2] = {{event, event_size}, {"\n", 1}};
            struct msghdr message = {.msg_iov = parts, .msg_iovlen = 2};
            sendmsg(fd, &message, MSG_NOSIGNAL);
            shutdown(fd, SHUT_WR);
        }
        close(fd);
        line += length + 1;
    }
    return 0;
}
