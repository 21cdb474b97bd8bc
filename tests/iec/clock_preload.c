/* Preloaded into the real program by the IEC end-to-end tests: the system
 * calls that set the clock are written to the file that TM_TEST_CLOCK_FILE
 * names ("settimeofday <ms>" or "clock_settime <ms>", one a line) and answer
 * success, so that no test moves the machine's clock. Each process that
 * loads the library writes "loaded <pid>" first, so the test knows that the
 * calls are caught before it asks for a clock setting. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static void record(const char* what, long long value) {
    const char* path = getenv("TM_TEST_CLOCK_FILE");
    if (!path) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[96];
    const int n = snprintf(line, sizeof line, "%s %lld\n", what, value);
    if (n > 0 && write(fd, line, (size_t)n) < 0) {
        /* nothing to do: the test sees the line missing */
    }
    close(fd);
}

__attribute__((constructor)) static void tm_clock_preload_loaded(void) {
    record("loaded", (long long)getpid());
}

int settimeofday(const struct timeval* tv, const struct timezone* tz) {
    (void)tz;
    record("settimeofday", tv ? (long long)tv->tv_sec * 1000 + tv->tv_usec / 1000 : -1);
    return 0;
}

int clock_settime(clockid_t clock, const struct timespec* ts) {
    (void)clock;
    record("clock_settime", (long long)ts->tv_sec * 1000 + ts->tv_nsec / 1000000);
    return 0;
}
