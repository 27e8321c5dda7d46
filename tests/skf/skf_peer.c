/* A second process for the tests: loads the library, connects the first
 * present device, says "ready", then runs the commands it reads, one a line:
 *   lock MILLISECONDS   SKF_LockDev; prints "rc=XXXXXXXX ms=N" (its result and
 *                       how long it took) and unlocks again on success
 *   app                 SKF_OpenApplication of the device's first
 *                       application; prints "app=XXXXXXXX" (its result) and
 *                       keeps it open
 *   open NAME           SKF_OpenApplication of NAME, kept as the current
 *                       application (an earlier one stays open)
 *   create NAME         SKF_CreateApplication of NAME (SO PIN "12345678",
 *                       user PIN "87654321"), kept as the current application
 *   login PIN           SKF_VerifyPIN of the user PIN in the current application
 *   close               SKF_CloseApplication of the current application
 *   container NAME      SKF_CreateContainer of NAME in the current application
 *   findcnt NAME        SKF_OpenContainer of NAME in the current application
 *   delete NAME         SKF_DeleteApplication of NAME
 *   p11login PIN        PKCS#11 in the same process: C_Initialize, a session
 *                       on the first slot with a token and C_Login of the
 *                       user; the session stays until the process ends
 *   p11digest TEXT      SHA-256 of TEXT through C_DigestInit and C_Digest
 *                       on that session (made first when there is none);
 *                       prints "rc=XXXXXXXX digest=HEX"
 *   disconnect          SKF_DisConnectDev; the process stays
 *   quit                disconnects the device and returns from main
 *   exit                returns from main with the device still connected
 * The commands from open on print "rc=XXXXXXXX" (their result).
 * The library stays loaded until the process ends, as applications keep it. */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "skf_std.h"

static long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* PKCS#11 through the same loaded library: its function list and the
 * process's session, made at the first use. */
static CK_FUNCTION_LIST_PTR p11;
static CK_SESSION_HANDLE p11_session;

static unsigned long p11_open(void* library)
{
    if (p11_session) return CKR_OK;
    CK_C_GetFunctionList get = NULL;
    void* sym = dlsym(library, "C_GetFunctionList");
    memcpy(&get, &sym, sizeof sym);
    if (!get || get(&p11) != CKR_OK) return CKR_GENERAL_ERROR;
    CK_RV rv = p11->C_Initialize(NULL);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return rv;
    CK_SLOT_ID ids[32];
    CK_ULONG n = 0;
    for (int i = 0; i < 200; ++i) {
        n = 32;
        if (p11->C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0) break;
        n = 0;
        usleep(50000);
    }
    if (n == 0) return CKR_TOKEN_NOT_PRESENT;
    return p11->C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &p11_session);
}

/* A PKCS#11 user login. */
static unsigned long p11_login(void* library, const char* pin)
{
    const CK_RV rv = p11_open(library);
    if (rv != CKR_OK) return rv;
    return p11->C_Login(p11_session, CKU_USER, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin));
}

/* SHA-256 of text through PKCS#11, printed with its result. */
static void p11_digest(void* library, const char* text)
{
    CK_MECHANISM sha256 = {CKM_SHA256, NULL, 0};
    CK_BYTE out[32];
    CK_ULONG len = sizeof out;
    CK_RV rv = p11_open(library);
    if (rv == CKR_OK) rv = p11->C_DigestInit(p11_session, &sha256);
    if (rv == CKR_OK) rv = p11->C_Digest(p11_session, (CK_BYTE_PTR)text, (CK_ULONG)strlen(text), out, &len);
    printf("rc=%08lX digest=", (unsigned long)rv);
    for (CK_ULONG i = 0; rv == CKR_OK && i < len; ++i) printf("%02x", out[i]);
    printf("\n");
    fflush(stdout);
}

static void answer(unsigned long rc)
{
    printf("rc=%08lX\n", rc);
    fflush(stdout);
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
    char line[128];
    HAPPLICATION app = NULL;
    while (fgets(line, sizeof line, stdin)) {
        char verb[16] = "", arg[64] = "";
        if (sscanf(line, "%15s %63s", verb, arg) < 1) break;
        if (strcmp(verb, "exit") == 0) return 0;
        if (strcmp(verb, "app") == 0) {
            char apps[256];
            ULONG appsSize = sizeof apps;
            ULONG rc = skf.SKF_EnumApplication(dev, apps, &appsSize);
            if (rc == SAR_OK && !app) rc = skf.SKF_OpenApplication(dev, apps, &app);
            printf("app=%08X\n", rc);
            fflush(stdout);
        } else if (strcmp(verb, "lock") == 0) {
            const long start = now_ms();
            const ULONG rc = skf.SKF_LockDev(dev, (ULONG)strtoul(arg, NULL, 10));
            printf("rc=%08X ms=%ld\n", rc, now_ms() - start);
            fflush(stdout);
            if (rc == SAR_OK) skf.SKF_UnlockDev(dev);
        } else if (strcmp(verb, "open") == 0) {
            answer(skf.SKF_OpenApplication(dev, arg, &app));
        } else if (strcmp(verb, "create") == 0) {
            answer(skf.SKF_CreateApplication(dev, arg, "12345678", 6, "87654321", 6, 0x11, &app));
        } else if (strcmp(verb, "login") == 0) {
            ULONG retry = 0;
            answer(skf.SKF_VerifyPIN(app, 1, arg, &retry));
        } else if (strcmp(verb, "close") == 0) {
            answer(skf.SKF_CloseApplication(app));
            app = NULL;
        } else if (strcmp(verb, "container") == 0 || strcmp(verb, "findcnt") == 0) {
            HCONTAINER cnt = NULL;
            const ULONG rc = verb[0] == 'c' ? skf.SKF_CreateContainer(app, arg, &cnt)
                                            : skf.SKF_OpenContainer(app, arg, &cnt);
            if (rc == SAR_OK) skf.SKF_CloseContainer(cnt);
            answer(rc);
        } else if (strcmp(verb, "delete") == 0) {
            answer(skf.SKF_DeleteApplication(dev, arg));
        } else if (strcmp(verb, "p11login") == 0) {
            answer(p11_login(skf.library, arg));
        } else if (strcmp(verb, "p11digest") == 0) {
            p11_digest(skf.library, arg);
        } else if (strcmp(verb, "disconnect") == 0) {
            answer(skf.SKF_DisConnectDev(dev));
            dev = NULL;
        } else {
            break;
        }
    }
    if (dev) skf.SKF_DisConnectDev(dev);
    return 0;
}
