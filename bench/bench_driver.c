/* Runs two commands alternately, pair by pair, and prints the median wall
 * time of each, the ratio of the medians and each one's peak resident memory.
 *
 *   bench-driver RUNS  TMPDIR_A INPUT_A PROGRAM_A  TMPDIR_B INPUT_B PROGRAM_B
 *
 * Each run is a fresh process with TMPDIR set, the input file as standard
 * input and standard output and error sent to /dev/null. The driver is a
 * small static program, so the memory a child shows before its exec is tiny
 * and the peak it reports is the program's own. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct side {
    const char *tmpdir, *input, *program;
    double *micros;
    long peak_kib;
};

static double run_once(struct side *side) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child == 0) {
        int in = open(side->input, O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(null, 1);
        dup2(null, 2);
        setenv("TMPDIR", side->tmpdir, 1);
        execl(side->program, side->program, (char *)NULL);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    wait4(child, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench-driver: %s failed\n", side->program);
        exit(1);
    }
    if (usage.ru_maxrss > side->peak_kib) {
        side->peak_kib = usage.ru_maxrss;
    }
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

int main(int argc, char **argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: bench-driver RUNS TMPDIR_A INPUT_A PROGRAM_A TMPDIR_B INPUT_B PROGRAM_B\n");
        return 2;
    }
    const int runs = atoi(argv[1]);
    struct side sides[2] = {{argv[2], argv[3], argv[4], calloc((size_t)runs, sizeof(double)), 0},
                            {argv[5], argv[6], argv[7], calloc((size_t)runs, sizeof(double)), 0}};
    /* Warm the page cache and the listener before measuring. */
    for (int i = 0; i < 20; ++i) {
        run_once(&sides[0]);
        run_once(&sides[1]);
    }
    sides[0].peak_kib = sides[1].peak_kib = 0;
    for (int i = 0; i < runs; ++i) {
        /* Alternate which goes first so drift hits both alike. */
        int first = i % 2;
        sides[first].micros[i] = run_once(&sides[first]);
        sides[1 - first].micros[i] = run_once(&sides[1 - first]);
    }
    const double a = median(sides[0].micros, runs), b = median(sides[1].micros, runs);
    printf("%.1f %.1f %.3f %ld %ld\n", a, b, a / b, sides[0].peak_kib, sides[1].peak_kib);
    return 0;
}
