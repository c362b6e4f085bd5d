#define _GNU_SOURCE /* pipe2 */
/* Runs two commands alternately, pair by pair, and prints the median wall
 * time of each, the median of the per-pair ratios A/B and each one's peak
 * resident memory; then the same medians for the processor time each
 * program used itself (user and system), which waiting for a busy core
 * does not inflate; then the median of each one's minor page faults.
 *
 *   bench-driver RUNS  TMPDIR_A INPUT_A PROGRAM_A REGISTRY_A  TMPDIR_B INPUT_B PROGRAM_B REGISTRY_B
 *
 * Each run is a fresh process with TMPDIR set, standard output and error
 * sent to /dev/null, and the input fed to its standard input through a pipe
 * by this process, as the agent CLI feeds a hook. Before every run, and out
 * of its time, the debug log is removed (so no run pays for the records of
 * the ones before it) and, when REGISTRY is a file rather than "-", the
 * registry TMPDIR/vantu-UID/active-hook-sockets is put back as a copy of it
 * (a run may prune it). The driver is a small static program, so the memory
 * a child shows before its exec is tiny and the peak it reports is the
 * program's own. Pin it with taskset: its children inherit the core. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char debug_log[] = "/tmp/vantu-hook-debug.log";

struct side {
    const char *tmpdir, *program;
    char *input, *registry;
    size_t input_size, registry_size;
    char registry_path[4096];
    double *micros, *cpu_micros, *faults;
    long *peaks_kib;
};

static char *slurp(const char *path, size_t *size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        perror(path);
        exit(2);
    }
    char *data = malloc((size_t)status.st_size + 1);
    size_t got = 0;
    while (got < (size_t)status.st_size) {
        ssize_t n = read(fd, data + got, (size_t)status.st_size - got);
        if (n <= 0) {
            perror(path);
            exit(2);
        }
        got += (size_t)n;
    }
    close(fd);
    *size = got;
    return data;
}

static void write_whole(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; /* the program stopped reading: its own business */
        }
        data += n;
        size -= (size_t)n;
    }
}

static void restore_registry(const struct side *side) {
    char temporary[4200];
    snprintf(temporary, sizeof temporary, "%s.bench", side->registry_path);
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(temporary);
        exit(2);
    }
    write_whole(fd, side->registry, side->registry_size);
    close(fd);
    if (rename(temporary, side->registry_path) != 0) {
        perror(side->registry_path);
        exit(2);
    }
}

static double micros_of(struct timeval time) { return (double)time.tv_sec * 1e6 + (double)time.tv_usec; }

static double run_once(struct side *side, long *peak_kib, double *cpu_micros, double *faults) {
    if (unlink(debug_log) != 0 && errno != ENOENT) {
        perror(debug_log);
        exit(2);
    }
    if (side->registry != NULL) {
        restore_registry(side);
    }
    int feed[2];
    if (pipe2(feed, O_CLOEXEC) != 0) {
        perror("pipe");
        exit(2);
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(feed[0], 0);
        dup2(null, 1);
        dup2(null, 2);
        setenv("TMPDIR", side->tmpdir, 1);
        execl(side->program, side->program, (char *)NULL);
        _exit(127);
    }
    close(feed[0]);
    write_whole(feed[1], side->input, side->input_size);
    close(feed[1]);
    int status = 0;
    struct rusage usage;
    wait4(child, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench-driver: %s failed\n", side->program);
        exit(1);
    }
    *peak_kib = usage.ru_maxrss;
    *cpu_micros = micros_of(usage.ru_utime) + micros_of(usage.ru_stime);
    *faults = (double)usage.ru_minflt;
    return (double)(end.tv_sec - start.tv_sec) * 1e6 + (double)(end.tv_nsec - start.tv_nsec) / 1e3;
}

static int by_value(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *values, int count) {
    qsort(values, (size_t)count, sizeof *values, by_value);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static void set_up(struct side *side, char **args, int runs) {
    side->tmpdir = args[0];
    side->input = slurp(args[1], &side->input_size);
    side->program = args[2];
    side->registry = NULL;
    if (strcmp(args[3], "-") != 0) {
        side->registry = slurp(args[3], &side->registry_size);
        snprintf(side->registry_path, sizeof side->registry_path, "%s/vantu-%u/active-hook-sockets", side->tmpdir,
                 (unsigned)getuid());
    }
    side->micros = calloc((size_t)runs, sizeof(double));
    side->peaks_kib = calloc((size_t)runs, sizeof(long));
    side->cpu_micros = calloc((size_t)runs, sizeof(double));
    side->faults = calloc((size_t)runs, sizeof(double));
}

int main(int argc, char **argv) {
    if (argc != 10) {
        fprintf(stderr,
                "usage: bench-driver RUNS TMPDIR_A INPUT_A PROGRAM_A REGISTRY_A TMPDIR_B INPUT_B PROGRAM_B REGISTRY_B\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const int runs = atoi(argv[1]);
    struct side sides[2];
    set_up(&sides[0], argv + 2, runs);
    set_up(&sides[1], argv + 6, runs);
    double *ratios = calloc((size_t)runs, sizeof(double));
    double *cpu_ratios = calloc((size_t)runs, sizeof(double));
    long ignored;
    double ignored_cpu, ignored_faults;
    /* Warm the page cache and the listener before measuring. */
    for (int i = 0; i < 10; ++i) {
        run_once(&sides[0], &ignored, &ignored_cpu, &ignored_faults);
        run_once(&sides[1], &ignored, &ignored_cpu, &ignored_faults);
    }
    for (int i = 0; i < runs; ++i) {
        /* Alternate which goes first so drift hits both alike. */
        int first = i % 2;
        for (int s = first, n = 0; n < 2; s = 1 - s, ++n) {
            sides[s].micros[i] =
                run_once(&sides[s], &sides[s].peaks_kib[i], &sides[s].cpu_micros[i], &sides[s].faults[i]);
        }
        ratios[i] = sides[0].micros[i] / sides[1].micros[i];
        cpu_ratios[i] = sides[0].cpu_micros[i] / sides[1].cpu_micros[i];
    }
    double peaks[2];
    for (int s = 0; s < 2; ++s) {
        long most = 0;
        for (int i = 0; i < runs; ++i) {
            most = sides[s].peaks_kib[i] > most ? sides[s].peaks_kib[i] : most;
        }
        peaks[s] = (double)most;
    }
    const double a = median(sides[0].micros, runs), b = median(sides[1].micros, runs);
    const double cpu_a = median(sides[0].cpu_micros, runs), cpu_b = median(sides[1].cpu_micros, runs);
    printf("%.1f %.1f %.3f %.0f %.0f %.1f %.1f %.3f %.0f %.0f\n", a, b, median(ratios, runs), peaks[0], peaks[1], cpu_a,
           cpu_b, median(cpu_ratios, runs), median(sides[0].faults, runs), median(sides[1].faults, runs));
    return 0;
}
