/* A small outside client of the module, in C, that loads it with dlopen as
 * any application does and reports what it answered:
 *   p11probe MODULE flags          C_Initialize with flags 0, 1, 2 and 3, each
 *                                  followed by a token listing and C_Finalize
 *   p11probe MODULE sm2-badsig PIN an SM2 pair on the token, a damaged
 *                                  signature through C_Verify and
 *                                  C_VerifyFinal, then each call once more
 * One line per step, "name: CKR_..." ; the exit status is 0 when every step
 * answered as expected. */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tests/support/p11_token_slot.h"

/* The module's vendor numbers of SM2 (its defaults). */
#define VENDOR_SM2_KEY_PAIR_GEN 0x10009UL
#define VENDOR_SM2_SM3_SIGN 0x10004UL

/* Set once by main through C_GetFunctionList before either command runs; the steps reach the
   module only through this table, so the probe needs no link-time symbol of it. */
static CK_FUNCTION_LIST_PTR p11;
/* Never reset, so a mismatch in any earlier step still decides the exit status at the end. */
static int failures;

static const char* Name(CK_RV rv)
{
    switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_SIGNATURE_INVALID: return "CKR_SIGNATURE_INVALID";
    case CKR_OPERATION_NOT_INITIALIZED: return "CKR_OPERATION_NOT_INITIALIZED";
    case CKR_NEED_TO_CREATE_THREADS: return "CKR_NEED_TO_CREATE_THREADS";
    /* An unlisted code stays identifiable, since Expect prints its number in hex beside the name. */
    default: return "other";
    }
}

static void Expect(const char* step, CK_RV got, CK_RV want)
{
    printf("%s: %s (0x%lx)\n", step, Name(got), (unsigned long)got);
    /* A mismatch is counted but does not stop the run; a caller that cannot go on after one has to
       check for itself. */
    if (got != want) {
        printf("  expected %s (0x%lx)\n", Name(want), (unsigned long)want);
        ++failures;
    }
}

/* The first slot with a token; 0 when none shows within 10 s. */
static CK_SLOT_ID TokenSlot(void) { return p11_token_slot(p11, 100); }

static int Flags(void)
{
    /* The two flags are bits 1 and 2, so the entries are 0, 1, 2 and 3. */
    static const CK_FLAGS all[] = {0, CKF_LIBRARY_CANT_CREATE_OS_THREADS, CKF_OS_LOCKING_OK,
                                   CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK};
    for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) {
        CK_C_INITIALIZE_ARGS args;
        /* Zeroing leaves the mutex callbacks and pReserved null, so the flags are all that differs
           between rounds. */
        memset(&args, 0, sizeof args);
        args.flags = all[i];
        char step[64];
        snprintf(step, sizeof step, "C_Initialize flags %lu", (unsigned long)all[i]);
        const CK_RV rv = p11->C_Initialize(&args);
        Expect(step, rv, CKR_OK);
        /* A refused start leaves nothing to list or finalize; the remaining flags are still tried. */
        if (rv != CKR_OK) continue;
        const CK_SLOT_ID slot = TokenSlot();
        printf("token in slot %lu\n", (unsigned long)slot);
        if (slot == 0) ++failures;
        /* Each round has to end here, or the next C_Initialize would find the module already
           initialized. */
        Expect("C_Finalize", p11->C_Finalize(NULL), CKR_OK);
    }
    return failures ? 1 : 0;
}

static int Sm2BadSignature(const char* pin)
{
    Expect("C_Initialize", p11->C_Initialize(NULL), CKR_OK);
    const CK_SLOT_ID slot = TokenSlot();
    if (slot == 0) {
        puts("no token");
        return 1;
    }
    CK_SESSION_HANDLE s = 0;
    /* The pair is made of token objects, which need a read/write session; PKCS#11 requires
       CKF_SERIAL_SESSION on every open. */
    Expect("C_OpenSession", p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &s), CKR_OK);
    Expect("C_Login", p11->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin, strlen(pin)), CKR_OK);

    CK_BBOOL yes = CK_TRUE;
    char label[] = "probe", id[] = "probe#1";
    /* The lengths 5 and 7 leave out the terminating NUL. Both templates carry the same CKA_ID,
       which ties the two halves together. */
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}, {CKA_LABEL, label, 5}, {CKA_ID, id, 7}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_LABEL, label, 5}, {CKA_ID, id, 7}};
    CK_MECHANISM gen = {VENDOR_SM2_KEY_PAIR_GEN, NULL, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    Expect("C_GenerateKeyPair SM2", p11->C_GenerateKeyPair(s, &gen, pubT, 4, privT, 4, &pub, &priv), CKR_OK);

    CK_MECHANISM sign = {VENDOR_SM2_SM3_SIGN, NULL, 0};
    CK_BYTE msg[] = "signed by the token, then damaged";
    CK_BYTE sig[256];
    /* Goes in as the buffer's capacity, 256, and comes back as the signature's real length, which
       the verify calls below use. */
    CK_ULONG sigLen = sizeof sig;
    Expect("C_SignInit", p11->C_SignInit(s, &sign, priv), CKR_OK);
    Expect("C_Sign", p11->C_Sign(s, msg, sizeof msg - 1, sig, &sigLen), CKR_OK);
    /* Without a real signature the verify answers below would mean nothing. */
    if (failures) return 1;
    /* Flips one bit and keeps the length, so only the content is wrong: in a 64-byte signature,
       byte 32 changes. */
    sig[sigLen / 2] ^= 0x01;

    Expect("C_VerifyInit", p11->C_VerifyInit(s, &sign, pub), CKR_OK);
    Expect("C_Verify with a damaged signature", p11->C_Verify(s, msg, sizeof msg - 1, sig, sigLen),
           CKR_SIGNATURE_INVALID);
    /* A failed C_Verify still ends the operation, so a repeat without a new C_VerifyInit finds
       none active. */
    Expect("C_Verify again", p11->C_Verify(s, msg, sizeof msg - 1, sig, sigLen), CKR_OPERATION_NOT_INITIALIZED);
    Expect("C_VerifyInit", p11->C_VerifyInit(s, &sign, pub), CKR_OK);
    /* The same check by the multi-part path, where the verdict comes only at C_VerifyFinal. */
    Expect("C_VerifyUpdate", p11->C_VerifyUpdate(s, msg, sizeof msg - 1), CKR_OK);
    Expect("C_VerifyFinal with a damaged signature", p11->C_VerifyFinal(s, sig, sigLen), CKR_SIGNATURE_INVALID);
    Expect("C_VerifyFinal again", p11->C_VerifyFinal(s, sig, sigLen), CKR_OPERATION_NOT_INITIALIZED);

    /* The same XOR again restores the original byte. */
    sig[sigLen / 2] ^= 0x01;
    Expect("C_VerifyInit", p11->C_VerifyInit(s, &sign, pub), CKR_OK);
    /* Success here shows that the damage caused the refusals, and that they left the session and
       key usable. */
    Expect("C_Verify with the signature as made", p11->C_Verify(s, msg, sizeof msg - 1, sig, sigLen), CKR_OK);
    p11->C_Finalize(NULL);
    return failures ? 1 : 0;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fputs("usage: p11probe MODULE flags | sm2-badsig PIN\n", stderr);
        return 2;
    }
    /* RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a step. */
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        printf("dlopen: %s\n", dlerror());
        return 1;
    }
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
    if (!get || get(&p11) != CKR_OK) {
        puts("no function list");
        return 1;
    }
    if (strcmp(argv[2], "flags") == 0) return Flags();
    /* Without a PIN this falls through to the usage status 2, distinct from 1 for a failed step. */
    if (strcmp(argv[2], "sm2-badsig") == 0 && argc > 3) return Sm2BadSignature(argv[3]);
    fputs("unknown command\n", stderr);
    return 2;
}
