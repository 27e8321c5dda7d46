/* Preloaded into pkcs11-tool for its thread tests.  When one of its test
 * threads still runs as its own work ends, pkcs11-tool sleeps 30 s with
 * sleep() and then reports what each thread answered.  This sleep() returns
 * as soon as the calling thread is the process's only one: every test thread
 * has then ended and set its result, so the report is the one 30 s later.
 * Otherwise (a thread still there, or a call from anywhere but the program
 * itself) it sleeps the whole time asked, as the C library's does. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <sys/auxv.h>
#include <time.h>

/* The threads of this process, or -1 when they cannot be counted. */
static int ThreadCount(void)
{
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    const struct dirent* e;
    while ((e = readdir(d)) != NULL)
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

/* Whether code at address belongs to the program itself (not a library). */
static int InProgram(const void* address)
{
    Dl_info caller, program;
    const void* entry = (const void*)getauxval(AT_ENTRY);
    return entry && dladdr(address, &caller) && dladdr(entry, &program) && caller.dli_fbase == program.dli_fbase;
}

static double Since(const struct timespec* start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

unsigned int sleep(unsigned int seconds)
{
    const int early = InProgram(__builtin_return_address(0));
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const double left = (double)seconds - Since(&start);
        if (left <= 0) return 0;
        if (early && ThreadCount() == 1) return 0;
        struct timespec tick = {0, 10 * 1000 * 1000};
        if (!early) {
            tick.tv_sec = (time_t)left;
            tick.tv_nsec = (long)((left - (double)tick.tv_sec) * 1e9);
        }
        if (nanosleep(&tick, NULL) != 0 && errno == EINTR) return (unsigned int)(left + 0.5);
    }
}
