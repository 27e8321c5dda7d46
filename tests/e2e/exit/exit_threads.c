/* An application that ends with exit() while its other threads are still
 * inside the module: the exit handlers and the unload run under them.
 * Whatever those tear down, a thread that is still signing, searching or
 * hashing must not fault on it.
 *
 *   exit_threads LIBRARY pkcs11 PIN
 *     eight threads, each with a session of its own: the even ones sign
 *     with an SM2 key of the token (made on the first run, found by its
 *     label after), the odd ones search every object and read each one's
 *     label
 *   exit_threads LIBRARY skf
 *     eight threads on one connected device: the even ones draw random
 *     bytes from the token, the odd ones hash with SM3; a ninth waits for
 *     device events all along
 * Once every thread has finished a round, the main thread prints "exiting"
 * and calls exit(0); the threads go on calling, whatever the calls answer.
 * Prints "pid=N" first; exit status 0 unless a step before the exit failed
 * (10) or the process dies of a signal. */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tests/skf/skf_std.h"
#include "tests/support/p11_token_slot.h"

/* The module's vendor numbers of SM2 (its defaults). */
#define VENDOR_SM2_KEY_PAIR_GEN 0x10009UL
#define VENDOR_SM2_SM3_SIGN 0x10004UL
#define SGD_SM3 0x00000001UL

enum { kThreads = 8 };

static CK_FUNCTION_LIST_PTR g_p11;
static CK_SLOT_ID g_slot;
static CK_OBJECT_HANDLE g_key;
static SkfClient g_skf;
static DEVHANDLE g_dev;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_ready = PTHREAD_COND_INITIALIZER;
static int g_rounds; /* threads that finished their first round */

static int Fail(const char* step, unsigned long rc)
{
    fprintf(stderr, "%s: %08lX\n", step, rc);
    fflush(stderr);
    return 10;
}

static void RoundDone(int* counted)
{
    if (*counted) return;
    *counted = 1;
    pthread_mutex_lock(&g_lock);
    ++g_rounds;
    pthread_cond_signal(&g_ready);
    pthread_mutex_unlock(&g_lock);
}

/* ---- PKCS#11 ---------------------------------------------------------------------------- */

static int Sign(CK_SESSION_HANDLE s)
{
    static const CK_BYTE msg[] = "signed while the process ends";
    CK_MECHANISM sign = {VENDOR_SM2_SM3_SIGN, NULL, 0};
    CK_BYTE sig[128];
    CK_ULONG sigLen = sizeof sig;
    if (g_p11->C_SignInit(s, &sign, g_key) != CKR_OK) return 0;
    return g_p11->C_Sign(s, (CK_BYTE_PTR)msg, sizeof msg - 1, sig, &sigLen) == CKR_OK;
}

static int Search(CK_SESSION_HANDLE s)
{
    if (g_p11->C_FindObjectsInit(s, NULL, 0) != CKR_OK) return 0;
    CK_OBJECT_HANDLE found[16];
    CK_ULONG n = 0;
    const int ok = g_p11->C_FindObjects(s, found, 16, &n) == CKR_OK && n > 0;
    for (CK_ULONG i = 0; ok && i < n; ++i) {
        char text[256];
        CK_ATTRIBUTE a = {CKA_LABEL, text, sizeof text};
        g_p11->C_GetAttributeValue(s, found[i], &a, 1);
    }
    g_p11->C_FindObjectsFinal(s);
    return ok;
}

static void* Pkcs11Worker(void* arg)
{
    const int signer = ((int)(size_t)arg) % 2 == 0;
    CK_SESSION_HANDLE s = 0;
    int counted = 0;
    for (;;) {
        if (s == 0 && g_p11->C_OpenSession(g_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &s) != CKR_OK)
            s = 0;
        if (s != 0 && (signer ? Sign(s) : Search(s))) RoundDone(&counted);
    }
    return NULL;
}

static int FindOrMakeKey(CK_SESSION_HANDLE s)
{
    static char label[] = "exit with threads", id[] = "exit with threads#1";
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label - 1}};
    CK_ULONG n = 0;
    CK_RV rv = g_p11->C_FindObjectsInit(s, find, 2);
    if (rv == CKR_OK) rv = g_p11->C_FindObjects(s, &g_key, 1, &n);
    g_p11->C_FindObjectsFinal(s);
    if (rv != CKR_OK) return Fail("C_FindObjects", rv);
    if (n == 1) return 0;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}, {CKA_LABEL, label, sizeof label - 1},
                           {CKA_ID, id, sizeof id - 1}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_LABEL, label, sizeof label - 1},
                            {CKA_ID, id, sizeof id - 1}};
    CK_MECHANISM gen = {VENDOR_SM2_KEY_PAIR_GEN, NULL, 0};
    CK_OBJECT_HANDLE pub = 0;
    rv = g_p11->C_GenerateKeyPair(s, &gen, pubT, 4, privT, 4, &pub, &g_key);
    return rv == CKR_OK ? 0 : Fail("C_GenerateKeyPair", rv);
}

static int Pkcs11Start(void* library, const char* pin)
{
    CK_C_GetFunctionList get = NULL;
    void* sym = dlsym(library, "C_GetFunctionList");
    memcpy(&get, &sym, sizeof sym);
    if (!get || get(&g_p11) != CKR_OK) return Fail("C_GetFunctionList", 0);
    CK_C_INITIALIZE_ARGS args;
    memset(&args, 0, sizeof args);
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = g_p11->C_Initialize(&args);
    if (rv != CKR_OK) return Fail("C_Initialize", rv);
    if ((g_slot = p11_token_slot(g_p11, 200)) == 0) return Fail("no token", 0);
    CK_SESSION_HANDLE s = 0;
    if ((rv = g_p11->C_OpenSession(g_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &s)) != CKR_OK)
        return Fail("C_OpenSession", rv);
    if ((rv = g_p11->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin))) != CKR_OK)
        return Fail("C_Login", rv);
    return FindOrMakeKey(s);
}

/* ---- SKF -------------------------------------------------------------------------------- */

static int Random(void)
{
    BYTE b[16];
    return g_skf.SKF_GenRandom(g_dev, b, sizeof b) == SAR_OK;
}

static int Hash(void)
{
    static BYTE data[] = "hashed while the process ends";
    HANDLE h = NULL;
    if (g_skf.SKF_DigestInit(g_dev, SGD_SM3, NULL, NULL, 0, &h) != SAR_OK) return 0;
    BYTE out[32];
    ULONG n = sizeof out;
    const int ok = g_skf.SKF_Digest(h, data, sizeof data - 1, out, &n) == SAR_OK;
    g_skf.SKF_CloseHandle(h);
    return ok;
}

static void* SkfWorker(void* arg)
{
    const int random = ((int)(size_t)arg) % 2 == 0;
    int counted = 0;
    for (;;)
        if (random ? Random() : Hash()) RoundDone(&counted);
    return NULL;
}

static void* SkfWaiter(void* arg)
{
    (void)arg;
    for (;;) {
        char name[128];
        ULONG size = sizeof name, event = 0;
        if (g_skf.SKF_WaitForDevEvent(name, &size, &event) != SAR_OK) usleep(1000);
    }
    return NULL;
}

static int SkfStart(void)
{
    char names[1024];
    ULONG size = 0;
    for (int i = 0; i < 200; ++i) {
        size = sizeof names;
        if (g_skf.SKF_EnumDev(1, names, &size) == SAR_OK && size > 2) break;
        usleep(100000);
    }
    if (size <= 2) return Fail("SKF_EnumDev", 0);
    const ULONG rc = g_skf.SKF_ConnectDev(names, &g_dev);
    if (rc != SAR_OK) return Fail("SKF_ConnectDev", rc);
    pthread_t t;
    if (pthread_create(&t, NULL, SkfWaiter, NULL) != 0) return Fail("pthread_create", 0);
    pthread_detach(t);
    return 0;
}

int main(int argc, char** argv)
{
    const int pkcs11 = argc == 4 && strcmp(argv[2], "pkcs11") == 0;
    const int skf = argc == 3 && strcmp(argv[2], "skf") == 0;
    if (!pkcs11 && !skf) {
        fprintf(stderr, "usage: exit_threads LIBRARY pkcs11 PIN | exit_threads LIBRARY skf\n");
        return 2;
    }
    printf("pid=%d\n", (int)getpid());
    fflush(stdout);
    void* library = NULL;
    if (skf) {
        char missing[2048];
        if (skf_client_open(&g_skf, argv[1], missing, sizeof missing) == SKF_STD_FUNCTION_COUNT)
            library = g_skf.library;
    } else {
        library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    }
    if (!library) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 3;
    }
    if (pkcs11 ? Pkcs11Start(library, argv[3]) : SkfStart()) return 10;

    for (int i = 0; i < kThreads; ++i) {
        pthread_t t;
        if (pthread_create(&t, NULL, pkcs11 ? Pkcs11Worker : SkfWorker, (void*)(size_t)i) != 0)
            return Fail("pthread_create", 0);
        pthread_detach(t);
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 120;
    pthread_mutex_lock(&g_lock);
    while (g_rounds < kThreads)
        if (pthread_cond_timedwait(&g_ready, &g_lock, &until) != 0) break;
    const int ready = g_rounds;
    pthread_mutex_unlock(&g_lock);
    if (ready < kThreads) return Fail("threads that finished a round", (unsigned long)ready);
    printf("exiting\n");
    fflush(stdout);
    exit(0);
}
