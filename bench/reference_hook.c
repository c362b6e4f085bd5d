/* The floor for one hook-mode run: the work every forwarder must do, each
 * step done the least way the job allows, plainly and without checks.
 *
 * - Input: the first 4 KiB in a small buffer; a larger event goes to one
 *   mapping, never moved, whose byte at 256 KiB sits on a 2 MiB boundary,
 *   with huge pages asked for past it (the forwarder's layout), and is read
 *   once through, every byte (standing for the UTF-8 check).
 * - The debug-log record, and claude_pid spliced in after the first "{".
 * - The round: for each registry line, connect, write the event and a
 *   newline, shut down. A socket whose connect failed is unconnected and
 *   usable, so it serves the next target. The lines on standard error are
 *   the forwarder's; those of failed targets go out in batches, each with
 *   the next line that must go out.
 * - When a target failed: read the registry again and write it without the
 *   failed lines to one temporary file renamed over it, or remove it when
 *   none is left.
 *
 * Built static, like the forwarder. */
#define _GNU_SOURCE /* MAP_NORESERVE, MADV_HUGEPAGE */
#include <emmintrin.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define ORDINARY_HEAD ((size_t)256 << 10)
#define HUGE_PAGE ((size_t)2 << 20)
/* Room for any event the benchmark sends; the reservation costs nothing
 * until touched. */
#define RESERVED ((size_t)1 << 30)

static char first_read[4096];

static char *read_input(size_t *size) {
    size_t used = 0;
    ssize_t n;
    while (used < sizeof first_read && (n = read(0, first_read + used, sizeof first_read - used)) > 0) {
        used += (size_t)n;
    }
    if (used < sizeof first_read) {
        *size = used;
        return first_read;
    }
    char *raw = mmap(NULL, RESERVED + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    uintptr_t at = (uintptr_t)raw + ORDINARY_HEAD;
    char *data = raw + ((at + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE - at);
    madvise(data + ORDINARY_HEAD, RESERVED - ORDINARY_HEAD, MADV_HUGEPAGE);
    memcpy(data, first_read, used);
    while ((n = read(0, data + used, RESERVED - used)) > 0) {
        used += (size_t)n;
    }
    *size = used;
    return data;
}

static char *read_file(const char *path, size_t *size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        return NULL;
    }
    char *text = malloc((size_t)status.st_size + 1);
    ssize_t n = read(fd, text, (size_t)status.st_size + 1);
    close(fd);
    *size = n > 0 ? (size_t)n : 0;
    return text;
}

/* Standard error's lines, written when one must go out now or when the
 * batch is full. */
static char batch[65536];
static size_t batched;

static void say(const char *line, int now) {
    size_t length = strlen(line);
    if (batched + length > sizeof batch) {
        (void)!write(2, batch, batched);
        batched = 0;
    }
    memcpy(batch + batched, line, length);
    batched += length;
    if (now) {
        (void)!write(2, batch, batched);
        batched = 0;
    }
}

/* The length of the line at `line`, up to the line feed or `stop`. */
static size_t line_length(const char *line, const char *stop) {
    const char *end = memchr(line, '\n', (size_t)(stop - line));
    return end ? (size_t)(end - line) : (size_t)(stop - line);
}

int main(void) {
    signal(SIGPIPE, SIG_IGN);
    size_t event_size = 0, registry_size = 0;
    char *event = read_input(&event_size);
    /* 64 bytes a step, as the forwarder's check of UTF-8 takes ASCII. */
    __m128i any = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 64 <= event_size; i += 64) {
        const __m128i *block = (const __m128i *)(event + i);
        any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(_mm_loadu_si128(block), _mm_loadu_si128(block + 1)),
                                             _mm_or_si128(_mm_loadu_si128(block + 2), _mm_loadu_si128(block + 3))));
    }
    unsigned char rest = 0;
    for (; i < event_size; ++i) {
        rest |= (unsigned char)event[i];
    }
    if (_mm_movemask_epi8(any) != 0 || (rest & 0x80) != 0) {
        return 0; /* the benchmark's events are ASCII */
    }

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
    char path[4096], temporary[4200];
    snprintf(path, sizeof path, "%s/vantu-%u/active-hook-sockets", base ? base : "/tmp", (unsigned)getuid());
    char *text = read_file(path, &registry_size);
    if (text == NULL) {
        return 0;
    }
    char *failed = calloc(registry_size + 1, 1); /* marks the first byte of each failed line */
    size_t targets = 0, delivered = 0, stale = 0;
    char line_out[4400];
    int fd = -1;
    for (char *line = text, *stop = text + registry_size; line < stop;) {
        size_t length = line_length(line, stop);
        if (length > 0) {
            ++targets;
            struct sockaddr_un address = {.sun_family = AF_UNIX};
            memcpy(address.sun_path, line, length < sizeof address.sun_path ? length : sizeof address.sun_path - 1);
            if (fd < 0) {
                fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            }
            if (connect(fd, (struct sockaddr *)&address, sizeof address) == 0) {
                snprintf(line_out, sizeof line_out, "vantu-hook-handler: sending %zu bytes to %.*s\n",
                         event_size + (size_t)member_size + 1, (int)length, line);
                say(line_out, 1);
                struct iovec parts[4] = {{event, head}, {member, brace ? (size_t)member_size : 0},
                                         {event + head, event_size - head}, {"\n", 1}};
                struct msghdr message = {.msg_iov = parts, .msg_iovlen = 4};
                sendmsg(fd, &message, MSG_NOSIGNAL);
                shutdown(fd, SHUT_WR);
                close(fd);
                fd = -1;
                ++delivered;
            } else {
                snprintf(line_out, sizeof line_out, "vantu-hook-handler: could not connect to %.*s: %s (os error %d) (skipping)\n",
                         (int)length, line, strerror(errno), errno);
                say(line_out, 0);
                failed[line - text] = 1;
                ++stale;
            }
        }
        line += length + 1;
    }
    if (fd >= 0) {
        close(fd);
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
                say("vantu-hook-handler: registry now empty, removed file\n", 0);
            } else {
                snprintf(temporary, sizeof temporary, "%s.floor", path);
                int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (out >= 0) {
                    (void)!write(out, kept, kept_size);
                    close(out);
                    rename(temporary, path);
                }
                snprintf(line_out, sizeof line_out, "vantu-hook-handler: removed %zu stale socket(s) from registry\n", stale);
                say(line_out, 0);
            }
        }
    }
    snprintf(line_out, sizeof line_out, "vantu-hook-handler: done, delivered to %zu/%zu socket(s)\n", delivered, targets);
    say(line_out, 1);
    return 0;
}
