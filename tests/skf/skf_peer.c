/* A second process for the tests: loads the library, connects the first
 * present device, says "ready", then runs the commands it reads, one a line:
 *   lock MILLISECONDS   SKF_LockDev; prints "rc=XXXXXXXX ms=N" (its result and
 *                       how long it took) and unlocks again on success
 *   app                 SKF_OpenApplication of the device's first
 *                       application; prints "app=XXXXXXXX" (its result) and
 *                       keeps it open
 *   quit                disconnects the device and returns from main
 *   exit                returns from main with the device still connected
 * The library stays loaded until the process ends, as applications keep it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "skf_std.h"

static long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: skf_peer LIBRARY\n");
        return 2;
    }
    SkfClient skf;
    char missing[256];
    if (skf_client_open(&skf, argv[1], missing, sizeof missing) != SKF_STD_FUNCTION_COUNT) {
        fprintf(stderr, "cannot load %s (missing %s)\n", argv[1], missing);
        return 3;
    }
    char names[1024];
    ULONG size = sizeof names;
    DEVHANDLE dev = NULL;
    if (skf.SKF_EnumDev(1, names, &size) != SAR_OK || size < 16 || skf.SKF_ConnectDev(names, &dev) != SAR_OK) {
        fprintf(stderr, "no device\n");
        return 4;
    }
    printf("ready\n");
    fflush(stdout);
    char line[64];
    HAPPLICATION app = NULL;
    while (fgets(line, sizeof line, stdin)) {
        unsigned long timeout = 0;
        if (strncmp(line, "exit", 4) == 0) return 0;
        if (strncmp(line, "app", 3) == 0) {
            char apps[256];
            ULONG appsSize = sizeof apps;
            ULONG rc = skf.SKF_EnumApplication(dev, apps, &appsSize);
            if (rc == SAR_OK && !app) rc = skf.SKF_OpenApplication(dev, apps, &app);
            printf("app=%08X\n", rc);
            fflush(stdout);
        } else if (sscanf(line, "lock %lu", &timeout) == 1) {
            const long start = now_ms();
            const ULONG rc = skf.SKF_LockDev(dev, (ULONG)timeout);
            printf("rc=%08X ms=%ld\n", rc, now_ms() - start);
            fflush(stdout);
            if (rc == SAR_OK) skf.SKF_UnlockDev(dev);
        } else {
            break;
        }
    }
    skf.SKF_DisConnectDev(dev);
    return 0;
}
