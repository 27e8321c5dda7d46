/* An application that does its clean-up in an exit handler, as strongSwan's
 * pki (library_deinit: C_Finalize), OpenSSL's engine clean-up through libp11
 * (C_CloseAllSessions, C_Finalize and the unload of the module) and many
 * SKF programs do.  The handler runs after whatever the C library runs at
 * exit before it: with the handler registered before the module is loaded,
 * after everything the module registered; with it registered right after
 * the load, after what the module registered at its first calls.
 *
 *   exit_peer LIBRARY ORDER CASE PIN
 *     ORDER  before: the handler is registered before the module is loaded
 *            after:  right after it is loaded, before its first call
 *     CASE   p11-finalize-N    N (0, 1, 2) PKCS#11 sessions; the handler
 *                              calls C_Finalize and leaves the module loaded
 *            p11-closeall-N    the handler calls C_CloseAllSessions on the
 *                              token's slot, C_Finalize, and unloads the
 *                              module (dlclose)
 *            skf-disconnect    a device connected and its first application
 *                              open; the handler calls SKF_DisConnectDev
 *            skf-plain         the same, no handler: the program just ends
 *            slot-final        SlotLibInit and a slot list; the handler calls
 *                              SlotLibFinal
 *            p11-retry         the token's attach fails at the first two
 *                              listings (the test has the card refuse its
 *                              device information twice): C_Initialize,
 *                              C_GetSlotList, and again a second and more
 *                              later, printing "listed N" for each; the
 *                              program ends a second and more after that,
 *                              with another try due, and the handler calls
 *                              C_Finalize
 *            slot-retry        the same through SlotLibInit and SlotList;
 *                              the handler calls SlotLibFinal
 *     PIN    the user PIN of the token's application
 * Sessions: the first one is logged in as the user and makes a token data
 * object; the second runs a search over every object, reads each one's
 * label, and is left in the middle of it.
 * Prints "pid=N" first, "ready" once the work is done and "handler rc=XXXXXXXX" (the
 * handler's call that failed, else 0) from the handler; exit status 0 when
 * the work succeeded (the handler does not change it). */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tests/skf/skf_std.h"
#include "tests/support/p11_token_slot.h"

typedef unsigned int u32;

static const char* g_case;
static void* g_library;
static CK_FUNCTION_LIST_PTR g_p11;
static CK_SLOT_ID g_slot;
static SkfClient g_skf;
static DEVHANDLE g_dev;

static void Report(unsigned long rc)
{
    printf("handler rc=%08lX\n", rc);
    fflush(stdout);
}

static void* Symbol(const char* name)
{
    return g_library ? dlsym(g_library, name) : NULL;
}

static void Handler(void)
{
    if (!g_library) return;  /* the work did not get that far */
    if (strncmp(g_case, "p11-", 4) == 0 && !g_p11) return;
    if (strncmp(g_case, "p11-finalize-", 13) == 0 || strcmp(g_case, "p11-retry") == 0) {
        Report(g_p11->C_Finalize(NULL));
    } else if (strncmp(g_case, "p11-closeall-", 13) == 0) {
        CK_RV rv = g_p11->C_CloseAllSessions(g_slot);
        const CK_RV final = g_p11->C_Finalize(NULL);
        if (rv == CKR_OK) rv = final;
        if (rv == CKR_OK && dlclose(g_library) != 0) rv = CKR_GENERAL_ERROR;
        Report(rv);
    } else if (strcmp(g_case, "skf-disconnect") == 0) {
        Report(g_skf.SKF_DisConnectDev(g_dev));
    } else if (strcmp(g_case, "slot-final") == 0 || strcmp(g_case, "slot-retry") == 0) {
        u32 (*final)(void) = NULL;
        void* sym = Symbol("SlotLibFinal");
        memcpy(&final, &sym, sizeof sym);
        Report(final ? final() : 0xFFFFFFFFu);
    }
}

static int Fail(const char* step, unsigned long rc)
{
    fprintf(stderr, "%s: %08lX\n", step, rc);
    return 10;
}

static int Pkcs11Work(int sessions, const char* pin)
{
    CK_C_GetFunctionList get = NULL;
    void* sym = Symbol("C_GetFunctionList");
    memcpy(&get, &sym, sizeof sym);
    if (!get || get(&g_p11) != CKR_OK) return Fail("C_GetFunctionList", 0);
    CK_RV rv = g_p11->C_Initialize(NULL);
    if (rv != CKR_OK) return Fail("C_Initialize", rv);
    if ((g_slot = p11_token_slot(g_p11, 200)) == 0) return Fail("no token", 0);
    CK_SESSION_HANDLE s[2] = {0, 0};
    for (int i = 0; i < sessions; ++i)
        if ((rv = g_p11->C_OpenSession(g_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &s[i])) != CKR_OK)
            return Fail("C_OpenSession", rv);
    if (sessions >= 1 &&
        (rv = g_p11->C_Login(s[0], CKU_USER, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin))) != CKR_OK)
        return Fail("C_Login", rv);
    if (sessions >= 2) {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        char label[] = "exit handler", value[] = "kept on the token";
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data, sizeof data},
                               {CKA_TOKEN, &yes, sizeof yes},
                               {CKA_LABEL, label, sizeof label - 1},
                               {CKA_VALUE, value, sizeof value - 1}};
        CK_OBJECT_HANDLE made = 0;
        if ((rv = g_p11->C_CreateObject(s[0], tmpl, 4, &made)) != CKR_OK) return Fail("C_CreateObject", rv);
        if ((rv = g_p11->C_FindObjectsInit(s[1], NULL, 0)) != CKR_OK) return Fail("C_FindObjectsInit", rv);
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        if ((rv = g_p11->C_FindObjects(s[1], found, 4, &n)) != CKR_OK) return Fail("C_FindObjects", rv);
        if (n == 0) return Fail("C_FindObjects found nothing", 0);
        for (CK_ULONG i = 0; i < n; ++i) {
            char text[256];
            CK_ATTRIBUTE a = {CKA_LABEL, text, sizeof text};
            if ((rv = g_p11->C_GetAttributeValue(s[1], found[i], &a, 1)) != CKR_OK)
                return Fail("C_GetAttributeValue", rv);
        }
    }
    return 0;
}

static int SkfWork(void)
{
    char names[1024];
    ULONG size = sizeof names;
    if (g_skf.SKF_EnumDev(1, names, &size) != SAR_OK || size < 16) return Fail("SKF_EnumDev", 0);
    ULONG rc = g_skf.SKF_ConnectDev(names, &g_dev);
    if (rc != SAR_OK) return Fail("SKF_ConnectDev", rc);
    char apps[256];
    ULONG appsSize = sizeof apps;
    HAPPLICATION app = NULL;
    if ((rc = g_skf.SKF_EnumApplication(g_dev, apps, &appsSize)) != SAR_OK) return Fail("SKF_EnumApplication", rc);
    if ((rc = g_skf.SKF_OpenApplication(g_dev, apps, &app)) != SAR_OK) return Fail("SKF_OpenApplication", rc);
    return 0;
}

static int SlotWork(void)
{
    u32 (*init)(void) = NULL;
    u32 (*list)(u32, u32*, u32*) = NULL;
    void* sym = Symbol("SlotLibInit");
    memcpy(&init, &sym, sizeof sym);
    sym = Symbol("SlotList");
    memcpy(&list, &sym, sizeof sym);
    if (!init || !list) return Fail("Slot functions", 0);
    u32 rc = init();
    if (rc) return Fail("SlotLibInit", rc);
    for (int i = 0; i < 200; ++i) {
        u32 ids[32], n = 32;
        if ((rc = list(1u, ids, &n)) != 0) return Fail("SlotList", rc);
        if (n > 0) return 0;
        usleep(100000);
    }
    return Fail("no slot listed", 0);
}

/* Two listings, a second and more apart, each of which finds the token
 * whose attach fails; then a second and more with no listing, so that the
 * program ends with a try due. */
static int RetryWork(void)
{
    u32 (*init)(void) = NULL;
    u32 (*list)(u32, u32*, u32*) = NULL;
    if (strcmp(g_case, "p11-retry") == 0) {
        CK_C_GetFunctionList get = NULL;
        void* sym = Symbol("C_GetFunctionList");
        memcpy(&get, &sym, sizeof sym);
        if (!get || get(&g_p11) != CKR_OK) return Fail("C_GetFunctionList", 0);
        const CK_RV rv = g_p11->C_Initialize(NULL);
        if (rv != CKR_OK) return Fail("C_Initialize", rv);
    } else {
        void* sym = Symbol("SlotLibInit");
        memcpy(&init, &sym, sizeof sym);
        sym = Symbol("SlotList");
        memcpy(&list, &sym, sizeof sym);
        if (!init || !list) return Fail("Slot functions", 0);
        const u32 rc = init();
        if (rc) return Fail("SlotLibInit", rc);
    }
    for (int i = 0; i < 2; ++i) {
        unsigned long n = 0;
        if (g_p11) {
            CK_SLOT_ID ids[32];
            CK_ULONG count = 32;
            const CK_RV rv = g_p11->C_GetSlotList(CK_TRUE, ids, &count);
            if (rv != CKR_OK) return Fail("C_GetSlotList", rv);
            n = count;
        } else {
            u32 ids[32], count = 32;
            const u32 rc = list(1u, ids, &count);
            if (rc) return Fail("SlotList", rc);
            n = count;
        }
        printf("listed %lu\n", n);
        fflush(stdout);
        usleep(1100000);
    }
    return 0;
}

static int Load(const char* path)
{
    if (strncmp(g_case, "skf-", 4) == 0) {
        char missing[2048];
        if (skf_client_open(&g_skf, path, missing, sizeof missing) != SKF_STD_FUNCTION_COUNT) return 0;
        g_library = g_skf.library;
    } else {
        g_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    }
    return g_library != NULL;
}

int main(int argc, char** argv)
{
    if (argc != 5 || (strcmp(argv[2], "before") != 0 && strcmp(argv[2], "after") != 0)) {
        fprintf(stderr, "usage: exit_peer LIBRARY before|after CASE PIN\n");
        return 2;
    }
    g_case = argv[3];
    printf("pid=%d\n", (int)getpid());
    fflush(stdout);
    const int before = strcmp(argv[2], "before") == 0;
    const int withHandler = strcmp(g_case, "skf-plain") != 0;
    if (before && withHandler) atexit(Handler);
    if (!Load(argv[1])) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 3;
    }
    if (!before && withHandler) atexit(Handler);
    int rc = 0;
    if (strncmp(g_case, "p11-finalize-", 13) == 0 || strncmp(g_case, "p11-closeall-", 13) == 0)
        rc = Pkcs11Work(atoi(g_case + 13), argv[4]);
    else if (strncmp(g_case, "skf-", 4) == 0)
        rc = SkfWork();
    else if (strcmp(g_case, "slot-final") == 0)
        rc = SlotWork();
    else if (strcmp(g_case, "p11-retry") == 0 || strcmp(g_case, "slot-retry") == 0)
        rc = RetryWork();
    else
        rc = Fail("unknown case", 0);
    if (rc == 0) {
        printf("ready\n");
        fflush(stdout);
    }
    return rc;
}
