/* The floor for one hook-mode run: the work every forwarder must do, done
 * plainly and without checks. Reads standard input, appends the debug-log
 * record, splices claude_pid in after the first "{", reads the registry and,
 * for each line, connects, writes the event and a newline and shuts down,
 * with the same lines on standard error as the forwarder ("sending", "could
 * not connect", the prune's and the summary). When a target failed it reads
 * the registry again and rewrites it without the failed lines, or removes it
 * when none is left. Built static, like the forwarder. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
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

static char *read_file(const char *path, size_t *size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return NULL;
    }
    char *text = read_fd(fd, size);
    close(fd);
    return text;
}

static void say(const char *line) { (void)!write(2, line, strlen(line)); }

/* The length of the line at `line`, up to the line feed or `stop`. */
static size_t line_length(const char *line, const char *stop) {
    const char *end = memchr(line, '\n', (size_t)(stop - line));
    return end ? (size_t)(end - line) : (size_t)(stop - line);
}

int main(void) {
    signal(SIGPIPE, SIG_IGN);
    size_t event_size = 0, registry_size = 0;
    char *event = read_fd(0, &event_size);

    char stamp[64];
    int stamp_size = snprintf(stamp, sizeof stamp, "--- %lld ---\n", (long long)time(NULL));
    int log = open("/tmp/vantu-hook-debug.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log >= 0) {
        struct iovec record[3] = {{stamp, (size_t)stamp_size}, {event, event_size}, {"\n\n", 2}};
        (void)!writev(log, record, 3);
        close(log);
    }

    char member[64];
    int member_size = snprintf(member, sizeof member, "\"claude_pid\":%d,", (int)getppid());
    const char *brace = memchr(event, '{', event_size);
    size_t head = brace ? (size_t)(brace - event) + 1 : event_size;

    const char *base = getenv("TMPDIR");
    char path[4096];
    snprintf(path, sizeof path, "%s/vantu-%u/active-hook-sockets", base ? base : "/tmp", (unsigned)getuid());
    char *text = read_file(path, &registry_size);
    if (text == NULL) {
        return 0;
    }
    char *failed = calloc(registry_size + 1, 1); /* marks the first byte of each failed line */
    size_t targets = 0, delivered = 0, stale = 0;
    char line_out[4400];
    for (char *line = text, *stop = text + registry_size; line < stop;) {
        size_t length = line_length(line, stop);
        if (length > 0) {
            ++targets;
            struct sockaddr_un address = {.sun_family = AF_UNIX};
            memcpy(address.sun_path, line, length < sizeof address.sun_path ? length : sizeof address.sun_path - 1);
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, (struct sockaddr *)&address, sizeof address) == 0) {
                snprintf(line_out, sizeof line_out, "vantu-hook-handler: sending %zu bytes to %.*s\n",
                         event_size + (size_t)member_size + 1, (int)length, line);
                say(line_out);
                struct iovec parts[4] = {{event, head}, {member, brace ? (size_t)member_size : 0},
                                         {event + head, event_size - head}, {"\n", 1}};
                struct msghdr message = {.msg_iov = parts, .msg_iovlen = 4};
                sendmsg(fd, &message, MSG_NOSIGNAL);
                shutdown(fd, SHUT_WR);
                ++delivered;
            } else {
                snprintf(line_out, sizeof line_out, "vantu-hook-handler: could not connect to %.*s: %s (os error %d) (skipping)\n",
                         (int)length, line, strerror(errno), errno);
                say(line_out);
                failed[line - text] = 1;
                ++stale;
            }
            close(fd);
        }
        line += length + 1;
    }

    if (stale > 0) {
        /* Read again, so entries added meanwhile survive; a failed line is
         * known by its place while the text is the one the round read. */
        size_t fresh_size = 0;
        char *fresh = read_file(path, &fresh_size);
        if (fresh != NULL) {
            const int unchanged = fresh_size == registry_size && memcmp(fresh, text, fresh_size) == 0;
            char *kept = malloc(fresh_size + 1);
            size_t kept_size = 0;
            for (char *line = fresh, *stop = fresh + fresh_size; line < stop;) {
                size_t length = line_length(line, stop);
                int drop = length == 0 || (unchanged && failed[line - fresh]);
                for (char *old = text, *old_stop = text + registry_size; !unchanged && !drop && old < old_stop;) {
                    size_t old_length = line_length(old, old_stop);
                    drop = failed[old - text] && old_length == length && memcmp(old, line, length) == 0;
                    old += old_length + 1;
                }
                if (!drop) {
                    memcpy(kept + kept_size, line, length);
                    kept_size += length;
                    kept[kept_size++] = '\n';
                }
                line += length + 1;
            }
            if (kept_size == 0) {
                unlink(path);
                say("vantu-hook-handler: registry now empty, removed file\n");
            } else {
                int out = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
                if (out >= 0) {
                    (void)!write(out, kept, kept_size);
                    close(out);
                }
                snprintf(line_out, sizeof line_out, "vantu-hook-handler: removed %zu stale socket(s) from registry\n", stale);
                say(line_out);
            }
        }
    }
    snprintf(line_out, sizeof line_out, "vantu-hook-handler: done, delivered to %zu/%zu socket(s)\n", delivered, targets);
    say(line_out);
    return 0;
}
