// The call frame, the tables and the session bookkeeping, without a token:
// the function list, the result mapping, the mechanism tables, session
// numbers, login states and the checks that come before initialisation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/newpkcs11/interface/p11_attr.h"
#include "common/LinuxGlobalApi.h"
#include "common/QvScopedOverride.h"
#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_hooks.h"
#include "PKCS11/newpkcs11/interface/p11_mech.h"
#include "PKCS11/newpkcs11/interface/p11_session.h"
#include "PKCS11/newpkcs11/interface/p11_token.h"

namespace {

// ---- function list -------------------------------------------------------------------

TEST(P11FunctionList, VersionAnd68EntriesInTheStandardOrder)
{
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 20);
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);

    // Each field of the standard record holds the export of its own name.
#define CHECK_ENTRY(name) EXPECT_EQ(reinterpret_cast<void*>(list->name), reinterpret_cast<void*>(&name)) << #name;
    // Expanding the list through the macro compares every slot with the export of the same name,
    // so two functions swapped in the table fail here even though the list still loads. A name
    // with no matching field does not compile.
    P11_FUNCTIONS(CHECK_ENTRY)
#undef CHECK_ENTRY
    size_t n = 0;
#define COUNT_ENTRY(name) ++n;
    P11_FUNCTIONS(COUNT_ENTRY)
#undef COUNT_ENTRY
    EXPECT_EQ(n, 68u);
    // The 6 is the padding between the two-byte version and the first pointer, which is aligned to
    // 8: 2 + 6 + 68 * 8 = 552 bytes. Callers index this record by offset, so an extra or missing
    // field would shift every later entry.
    EXPECT_EQ(sizeof(CK_FUNCTION_LIST), sizeof(CK_VERSION) + 6 + 68 * sizeof(void*));
}

// Many of these calls are wrong in more than one way, and the code returned shows which check runs
// first. The process must still be uninitialised here, so no other test in this program may leave
// a successful C_Initialize behind.
TEST(P11FunctionList, CallsBeforeInitialisation)
{
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED)
        << "the serial-session test comes first";
    EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
    // This call and the next three answer with a fixed code, whatever the library's state, so none
    // of them reports the missing initialisation.
    EXPECT_EQ(C_DigestEncryptUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_GetFunctionStatus(0), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(C_CancelFunction(0), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(C_GetOperationState(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD) << "the NULL test comes first";
    CK_TOKEN_INFO ti;
    EXPECT_EQ(C_GetTokenInfo(1, &ti), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_InitPIN(1, nullptr, 4), CKR_ARGUMENTS_BAD) << "argument test before the initialisation test";
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Key management tests initialisation first, derivation included.
    EXPECT_EQ(C_WrapKey(0, nullptr, 0, 0, nullptr, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_DeriveKey(0, nullptr, 0, nullptr, 0, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The crypto exports test initialisation first.
    EXPECT_EQ(C_Encrypt(0, nullptr, 0, nullptr, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_GenerateRandom(0, nullptr, 0), CKR_SESSION_HANDLE_INVALID) << "session 0 before initialisation";
    // The vendor label call does not test initialisation: the Slot client is
    // not bound yet.
    char label[] = "x";
    // The result is the mapped form of 0xE060001D, as the table of codes below shows. Slot 33 in
    // the next call is refused earlier, because the slot number is checked before the client is
    // needed.
    EXPECT_EQ(C_SetTokenInfo(1, 1, label, 1), 0x8000001DUL);
    EXPECT_EQ(C_SetTokenInfo(33, 1, label, 1), CKR_SLOT_ID_INVALID);
}

TEST(P11FunctionList, InitialiseArgumentsAreCheckedBeforeAnythingStarts)
{
    CK_C_INITIALIZE_ARGS args;
    // Clearing the record leaves all callbacks null, so each call below is refused for the one
    // field set just before it.
    memset(&args, 0, sizeof args);
    int dummy = 0;
    args.pReserved = &dummy;
    EXPECT_EQ(C_Initialize(&args), CKR_ARGUMENTS_BAD);
    // The reserved pointer has to be cleared again, or the next call would be refused for the
    // first reason and prove nothing about the callbacks.
    args.pReserved = nullptr;
    // Cryptoki accepts either all four mutex callbacks or none of them. The lambda captures
    // nothing, so it converts to the plain function pointer the field needs.
    args.CreateMutex = [](void**) -> CK_RV { return CKR_OK; };
    EXPECT_EQ(C_Initialize(&args), CKR_ARGUMENTS_BAD) << "one callback of four";
    EXPECT_FALSE(P11IsInitialized());
}

// ---- result mapping ------------------------------------------------------------------

struct MapCase {
    // The first code is what the inner layers return, the second what the application must see.
    CK_RV in, out;
};

TEST(P11MapReturnCode, TableOfCodes)
{
    // Several rows show the vendor fallback, which keeps the low 16 bits and sets the top bit:
    // 0xE0603005 becomes 0x80003005 and 0x60600002 becomes 0x80000002. Codes with a standard
    // meaning must be matched before that fallback, or 0xE060300F would leave as a vendor number
    // instead of CKR_PIN_LOCKED.
    const MapCase cases[] = {
        {CKR_OK, CKR_OK},
        {CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
        {CKR_MUTEX_NOT_LOCKED, CKR_MUTEX_NOT_LOCKED},
        {0x80601C00, 0x80601C00},
        {0xE0600002, CKR_HOST_MEMORY},
        {0xE0601003, CKR_HOST_MEMORY},
        {0xE0600005, CKR_BUFFER_TOO_SMALL},
        {0xE0602002, CKR_BUFFER_TOO_SMALL},
        {0xE0600010, CKR_TOKEN_NOT_PRESENT},
        {0xE0601002, CKR_SLOT_ID_INVALID},
        {0xE0603000, CKR_SLOT_ID_INVALID},
        {0xE0603007, CKR_CANCEL},
        {0xE060300D, CKR_USER_NOT_LOGGED_IN},
        {0xE0616982, CKR_USER_NOT_LOGGED_IN},
        {0xE060300E, CKR_SIGNATURE_INVALID},
        {0xE0600006, CKR_SIGNATURE_INVALID},
        {0xE060300F, CKR_PIN_LOCKED},
        {0xE0616983, CKR_PIN_LOCKED},
        {0xE0603108, CKR_DEVICE_MEMORY},
        {0xE060310F, CKR_TEMPLATE_INCONSISTENT},  // a one-pair product's container refuses the pair
        {0x60606001, 0x00080000},
        {0xE0601001, CKR_DEVICE_REMOVED},
        {0xE0603005, 0x80003005},
        {0xE060001D, 0x8000001D},
        {0xE060300A, CKR_FUNCTION_FAILED},  // a dialog that could not come: a standard code
        // Card answers and link faults are device errors, never vendor numbers.
        {0xE0616A82, CKR_DEVICE_ERROR},
        {0xE0619FFB, CKR_DEVICE_ERROR},
        {0xE061F0F4, CKR_DEVICE_ERROR},
        {0xE06190F0, CKR_DEVICE_ERROR},  // busy past usb.claim_wait_ms
        {0xE060100C, CKR_DEVICE_ERROR},
        {0xE0602001, CKR_DEVICE_ERROR},
        {0xE0616FF2, CKR_DEVICE_REMOVED},
        {0xE0603107, CKR_OBJECT_HANDLE_INVALID},
        {0x60600002, 0x80000002},
        {CKR_FUNCTION_REJECTED, CKR_FUNCTION_REJECTED},  // not in v2.20's range: passes by the last rule
        {0x04, 0x04},
        {0x12345678, 0x12345678},
    };
    for (const MapCase& c : cases) EXPECT_EQ(P11MapReturnCode("C_Test", c.in), c.out) << std::hex << c.in;
}

// The trace points record nothing: a result passes through unchanged, and
// a mapped result leaves as the table above says.
TEST(P11Trace, ResultsPassThroughAndPointsRecordNothing)
{
    // The set mixes success, a standard error, a vendor code, a code the mapping would change and
    // all ones, so any translation done in the trace step would show up.
    for (CK_RV code : {CKR_OK, CKR_PIN_INCORRECT, CKR_P11_VENDOR_GENERIC, CK_RV{0xE0603005}, ~CK_RV{0}})
        EXPECT_EQ(P11TraceResult(code), code) << std::hex << code;
    P11TracePoint(__FILE__, __LINE__);
    P11TracePoint(__FILE__, __LINE__, CKM_SHA256_RSA_PKCS);
    P11TracePoint(nullptr, 0, ~CK_MECHANISM_TYPE{0});
    EXPECT_EQ(P11MapReturnCode("C_Test", 0xE0603005), 0x80003005UL);
}

TEST(P11MapReturnCode, AMappingHookDecidesWhenItSaysSo)
{
    // The hook may live only as long as this test: the mapping table above and the hook-slot test
    // below both count on pfnMapReturnCode being null.
    ScopedPatch<P11HooksInstall> hooks(P11Hooks(), [](BlkP11ModelHooksTag& t) {
        // A nonzero return makes the hook's *out final, and zero hands the code back to the
        // built-in mapping. For C_Login, 0xE0603005 becomes 0xE0603006 and leaves unmapped; for
        // C_Logout the hook returns 0 and the usual 0x80003005 comes out.
        t.pfnMapReturnCode = [](const char* name, CK_RV code, CK_RV* out) -> u32 {
            EXPECT_EQ(*out, 0x80000000UL) << "preset";
            if (strcmp(name, "C_Login") != 0) return 0;
            *out = code + 1;
            return 1;
        };
    });
    EXPECT_EQ(P11MapReturnCode("C_Login", 0xE0603005), 0xE0603006UL);
    EXPECT_EQ(P11MapReturnCode("C_Logout", 0xE0603005), 0x80003005UL);
}

// The low digit of a 63Cx card status is the number of tries left, so C3 is a wrong PIN with three
// tries to go and C0 means the PIN is now blocked. The calls share one session and their order
// matters, since each deviceError check depends on what the calls before it stored.
TEST(P11WrongPin, DeviceErrorKeptAndLastTryIsLocked)
{
    BlkP11SessionTag s;
    EXPECT_EQ(P11WrongPinTranslate(&s, 0xE06163C3), CKR_PIN_INCORRECT);
    EXPECT_EQ(s.deviceError, 0xE06163C3UL);
    EXPECT_EQ(P11WrongPinTranslate(&s, 0xE06163C0), CKR_PIN_LOCKED);
    EXPECT_EQ(s.deviceError, 0xE06163C0UL) << "the status is still recorded";
    // 0xE0616983 is not of the 63Cx form, so it comes back untouched and does not overwrite the
    // stored status; the next line still finds the C0 value. P11MapReturnCode turns it into
    // CKR_PIN_LOCKED later.
    EXPECT_EQ(P11WrongPinTranslate(&s, 0xE0616983), 0xE0616983UL) << "mapped later";
    EXPECT_EQ(s.deviceError, 0xE06163C0UL);
    // With no session there is nowhere to record the status, but the translation must still work.
    EXPECT_EQ(P11WrongPinTranslate(nullptr, 0xE06163C5), CKR_PIN_INCORRECT);
}

TEST(P11Text, FieldsAreBlankPaddedAndCutNeverZeroFilled)
{
    // The field has no terminator, so each check builds its string from an explicit length of 8.
    // Reading it as a C string would run past the array.
    char field[8];
    P11PadText(field, sizeof field, "abc", 3);
    EXPECT_EQ(std::string(field, 8), "abc     ");
    P11PadText(field, sizeof field, "0123456789", 10);
    EXPECT_EQ(std::string(field, 8), "01234567") << "cut to the field";
    P11PadText(field, sizeof field, nullptr, 0);
    EXPECT_EQ(std::string(field, 8), "        ");
}

// ---- model hooks ---------------------------------------------------------------------

TEST(P11ModelHooks, SizeWordAndTheSlotsThisConfigurationFills)
{
    EXPECT_EQ(gs_blkP11ModelHooks.size, 200u);
    EXPECT_EQ(gs_blkP11ModelHooks.pfnLogin, &P11HookLogin);
    EXPECT_EQ(gs_blkP11ModelHooks.pfnMakeInitTokenParam, &P11HookMakeInitTokenParam);
    EXPECT_EQ(gs_blkP11ModelHooks.pfnMapReturnCode, nullptr);
    EXPECT_EQ(gs_blkP11ModelHooks.pfnMapUserType, nullptr);
    EXPECT_EQ(gs_blkP11ModelHooks.pfnGetVendorConfig, nullptr);
    EXPECT_EQ(gs_blkP11ModelHooks.pfnGetAppName, nullptr);
}

TEST(P11VendorNumbers, AConfigurationRecordReplacesEveryNumber)
{
    // The numbers are one global record for the whole process, so the test copies it and puts it
    // back at the end. The checks use EXPECT, which carries on after a failure, so the restore is
    // still reached.
    const BlkP11VendorNumbersTag saved = gs_blkP11VendorNumbers;
    BlkP11VendorConfigTag rec;
    memset(&rec, 0, sizeof rec);
    P11VendorNumbersApply(rec);
    EXPECT_EQ(gs_blkP11VendorNumbers.sm2Sign, 0x10002UL) << "size word 0: nothing applied";
    rec.size = 128;
    // Each value carries its own index, so a field that picks up its neighbour's number is caught:
    // sm3 must hold index 11 (0xB), keyB16 index 23 (0x17) and further[5] index 29 (0x1D).
    for (u32 i = 0; i < kP11VendorNumberCount; ++i) rec.values[i] = 0xA0000000u + i;
    P11VendorNumbersApply(rec);
    EXPECT_EQ(gs_blkP11VendorNumbers.sm2KeyPairGen, 0xA0000000UL);
    EXPECT_EQ(gs_blkP11VendorNumbers.keySm2, 0xA0000005UL);
    EXPECT_EQ(gs_blkP11VendorNumbers.sm3, 0xA000000BUL);
    EXPECT_EQ(gs_blkP11VendorNumbers.keyB16, 0xA0000017UL);
    EXPECT_EQ(gs_blkP11VendorNumbers.further[5], 0xA000001DUL);
    gs_blkP11VendorNumbers = saved;
}

// ---- mechanisms ----------------------------------------------------------------------

TEST(P11Mechanisms, ListOf61InTableOrder)
{
    // This follows the usual Cryptoki two-call pattern: a null list asks for the count, and a list
    // that is too short fails but still reports the count needed. The caller's 60 therefore comes
    // back as 61.
    CK_ULONG n = 0;
    ASSERT_EQ(P11MechList(nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 61u);
    CK_MECHANISM_TYPE list[64];
    CK_ULONG small = 60;
    EXPECT_EQ(P11MechList(list, &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 61u);
    n = 64;
    ASSERT_EQ(P11MechList(list, &n), CKR_OK);
    ASSERT_EQ(n, 61u);
    EXPECT_EQ(list[0], CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(list[19], CKM_SHA_1);
    EXPECT_EQ(list[45], CKM_AES_CBC_PAD);
    // Vendor entries start at position 46, after the standard ones, which leaves 61 - 46 = 15 of
    // them. The test of a zeroed vendor number below starts from the same 15.
    EXPECT_EQ(list[46], 0x80000000UL);
    EXPECT_EQ(list[49], 0x8FFFFFFFUL);
    EXPECT_EQ(list[60], 0x10003UL);
    // A set drops duplicates, so a type listed twice would make it smaller than 61.
    std::set<CK_MECHANISM_TYPE> unique(list, list + n);
    EXPECT_EQ(unique.size(), 61u);
}

TEST(P11Mechanisms, InfoByType)
{
    const struct {
        CK_MECHANISM_TYPE type;
        CK_RV rc;
        CK_ULONG min, max;
        CK_FLAGS flags;
    } cases[] = {
        {0x10001, CKR_OK, 256, 256, 0x60301},   {0x80000010, CKR_OK, 32, 32, 0x8001},
        {0x350, CKR_OK, 0, 256, 0x8001},        {CKM_RSA_PKCS, CKR_OK, 1024, 4096, 0x67B01},
        {CKM_SHA256, CKR_OK, 0, 0, 0x401},      {CKM_SSL3_MASTER_KEY_DERIVE, CKR_OK, 48, 48, 0x80001},
        {0x10009, CKR_OK, 0, 0, 0x10001},       {0x999, CKR_MECHANISM_INVALID, 0, 0, 0},
        {CKM_CDMF_ECB, CKR_MECHANISM_INVALID, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The sevens show up any field the call forgets to write. With a cleared record, a missed
        // size would pass for CKM_SHA256, whose sizes really are 0.
        CK_MECHANISM_INFO info = {7, 7, 7};
        ASSERT_EQ(P11MechInfo(c.type, &info), c.rc) << std::hex << c.type;
        if (c.rc != CKR_OK) continue;
        EXPECT_EQ(info.ulMinKeySize, c.min) << std::hex << c.type;
        EXPECT_EQ(info.ulMaxKeySize, c.max) << std::hex << c.type;
        // The flags are the standard CKF bits: 0x401 for CKM_SHA256 is CKF_HW (0x1) plus
        // CKF_DIGEST (0x400).
        EXPECT_EQ(info.flags, c.flags) << std::hex << c.type;
    }
    EXPECT_EQ(P11MechIsKnown(CKM_CDMF_ECB), CKR_MECHANISM_INVALID);
    EXPECT_EQ(P11MechIsKnown(CKM_MD2), CKR_OK);
    EXPECT_EQ(P11MechIsKnown(0), CKR_OK) << "RSA key-pair generation is the value 0";
}

TEST(P11Mechanisms, AZeroVendorNumberLeavesNoGap)
{
    // The table is global and the tests share it, so the entry is copied before it is changed.
    const BlkP11MechanismTag saved = gs_blkP11Mechanisms[2];
    // A type of 0 marks a vendor entry as unused. The list must close up over it: 0x8FFFFFFF moves
    // from vendor position 3 to 2, and the count falls from 15 to 14.
    gs_blkP11Mechanisms[2].type = 0;
    EXPECT_EQ(P11MechVendorCount(), 14u);
    CK_MECHANISM_TYPE list[15];
    CK_ULONG n = 15;
    ASSERT_EQ(P11MechVendorList(list, &n), CKR_OK);
    ASSERT_EQ(n, 14u);
    EXPECT_EQ(list[1], 0x80000001UL);
    EXPECT_EQ(list[2], 0x8FFFFFFFUL);
    CK_MECHANISM_INFO info;
    // Type 0 is a real mechanism in the standard table, but here it must not match the emptied
    // entry, or a lookup would return the data of a disabled mechanism.
    EXPECT_EQ(P11MechVendorInfo(0, &info), CKR_MECHANISM_INVALID);
    gs_blkP11Mechanisms[2] = saved;
}

// ---- attribute types -------------------------------------------------------------------

TEST(P11AttrTypes, KnownAndUnknownTypes)
{
    // The unknown rows sit next to known ones to pin the edges: 0x10D falls in the gap between
    // CKA_DERIVE (0x10C) and CKA_START_DATE (0x110), and 0x10006 comes just after the accepted
    // 0x10005. Having a name in the standard is not enough, as CKA_URL shows. From 0x80000000 up,
    // the vendor bit alone makes a type known.
    const struct {
        CK_ATTRIBUTE_TYPE type;
        bool known;
    } cases[] = {
        {CKA_CLASS, true},           {CKA_LABEL, true},          {0x4, false},
        {CKA_VALUE, true},           {CKA_OBJECT_ID, true},      {0x13, false},
        {CKA_CERTIFICATE_TYPE, true}, {CKA_SERIAL_NUMBER, true}, {CKA_URL, false},
        {CKA_CHECK_VALUE, false},    {CKA_KEY_TYPE, true},       {CKA_DERIVE, true},
        {0x10D, false},              {CKA_START_DATE, true},     {CKA_END_DATE, true},
        {CKA_MODULUS, true},         {CKA_COEFFICIENT, true},    {0x129, false},
        {CKA_PRIME, true},           {CKA_BASE, true},           {CKA_VALUE_BITS, true},
        {CKA_ALWAYS_SENSITIVE, true}, {0x166, false},            {CKA_MODIFIABLE, true},
        {CKA_EC_PARAMS, true},       {CKA_EC_POINT, true},       {0x182, false},
        {CKA_WRAP_TEMPLATE, false},  // 0x40000211: the array-attribute bit is not the vendor range
        {0x80000123, true},          {0xFFFFFFFFFFFFFFFFUL, true}, {0x10001, true},
        {0x10005, true},             {0x10006, false},           {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, false},
    };
    for (const auto& c : cases) EXPECT_EQ(P11AttrTypeIsKnown(c.type), c.known) << std::hex << c.type;
}

// ---- sessions without a token -----------------------------------------------------------

class SlotRecords : public testing::Test {
protected:
    // Slot 1 has slot part 0 in its handles, so here a handle equals its session number.
    void SetUp() override { slot.slotId = 1; }
    void TearDown() override { P11SlotRelease(&slot); }
    // Puts a session straight into the record under a number the test picks, without C_OpenSession
    // or a token. The handle is copied out first because the session object is moved into the map
    // and can no longer be read through s.
    CK_SESSION_HANDLE Add(CK_ULONG n, CK_STATE state = CKS_RO_PUBLIC_SESSION)
    {
        auto s = std::make_unique<BlkP11SessionTag>();
        s->handle = P11SessionHandle(slot.slotId, n);
        s->state = state;
        s->slot = &slot;
        const CK_SESSION_HANDLE h = s->handle;
        slot.sessions.emplace(h, std::move(s));
        return h;
    }
    // Only asks which number would come next; the number counts as taken once Add stores a session
    // under it.
    CK_ULONG Next()
    {
        CK_ULONG n = 0;
        EXPECT_EQ(P11SessionNewNumber(slot, &n), CKR_OK);
        return n;
    }
    BlkP11SlotTag slot;
};

TEST_F(SlotRecords, SessionNumbersClimbThenReuseTheLowestFree)
{
    EXPECT_EQ(Next(), 1u);
    Add(1), Add(2), Add(3);
    P11SlotCloseSession(&slot, P11SessionHandle(1, 2));
    EXPECT_EQ(Next(), 4u) << "the highest plus one while there is room";
    P11SlotCloseSession(&slot, P11SessionHandle(1, 1));
    // 0xFFFE is the highest session number, so highest plus one no longer works and the search
    // turns to the lowest gap. With 3 and 0xFFFE in use that is 1, and once 1 is taken it is 2.
    Add(0xFFFE);
    EXPECT_EQ(Next(), 1u) << "below the lowest in use too";
    Add(1);
    EXPECT_EQ(Next(), 2u);
}

TEST_F(SlotRecords, AllNumbersTakenIsSessionCount)
{
    // Every number from 1 to 0xFFFE has to be in use, because a single gap would be handed out
    // again instead of giving the error.
    for (CK_ULONG n = 1; n <= 0xFFFE; ++n) Add(n);
    CK_ULONG n = 0;
    EXPECT_EQ(P11SessionNewNumber(slot, &n), CKR_SESSION_COUNT);
}

TEST_F(SlotRecords, LoginAndLogoutMoveEverySession)
{
    Add(1, CKS_RO_PUBLIC_SESSION);
    Add(2, CKS_RW_PUBLIC_SESSION);
    // Login belongs to the slot, not to one session, so one call moves them all. Each keeps its
    // read-only or read-write side, and logging out must bring it back to the matching public
    // state.
    P11SlotApplyLogin(&slot, CKU_USER, true);
    EXPECT_EQ(slot.sessions[P11SessionHandle(1, 1)]->state, CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(slot.sessions[P11SessionHandle(1, 2)]->state, CKS_RW_USER_FUNCTIONS);
    bool user = false, so = false;
    P11SlotLoginKind(slot, &user, &so);
    EXPECT_TRUE(user);
    // The kind argument is 2 for a user login and 1 for the security officer, as the SO checks
    // below show.
    EXPECT_TRUE(P11SlotHasSessionOfKind(slot, 2));
    P11SlotApplyLogin(&slot, CKU_USER, false);
    EXPECT_EQ(slot.sessions[P11SessionHandle(1, 1)]->state, CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(slot.sessions[P11SessionHandle(1, 2)]->state, CKS_RW_PUBLIC_SESSION);
    CK_ULONG rw = 0, total = 0;
    P11SlotCountSessions(slot, &rw, &total);
    EXPECT_EQ(rw, 1u);
    EXPECT_EQ(total, 2u);
    P11SlotApplyLogin(&slot, CKU_SO, true);
    EXPECT_TRUE(P11SlotHasSessionOfKind(slot, 1));
    P11SlotApplyLogin(&slot, CKU_SO, false);
    EXPECT_FALSE(P11SlotHasSessionOfKind(slot, 1));
}

TEST_F(SlotRecords, SoPinCacheRoundTripsAndIsWiped)
{
    u8 pin[64];
    CK_ULONG len = 0;
    EXPECT_EQ(P11SlotCachedPinGet(&slot, pin, &len), CKR_USER_NOT_LOGGED_IN);
    // The lengths cover a value shorter than a block and exact multiples of 16. An 8-byte PIN is
    // stored as 16 bytes, while a 16-byte one needs 32, since the padding is never empty. Each
    // round also replaces the PIN cached by the one before.
    for (const std::string& value : {std::string("12345678"), std::string("0123456789ABCDEF"), std::string(32, 'x')}) {
        ASSERT_EQ(P11SlotCachePin(&slot, reinterpret_cast<const u8*>(value.data()), value.size()), CKR_OK);
        EXPECT_EQ(slot.cachedPinLen % 16, 0u);
        EXPECT_GT(slot.cachedPinLen, value.size()) << "a whole block of padding on a multiple of 16";
        EXPECT_NE(memcmp(slot.cachedPin, value.data(), value.size() < 8 ? value.size() : 8), 0) << "not in the clear";
        ASSERT_EQ(P11SlotCachedPinGet(&slot, pin, &len), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(pin), len), value);
    }
    P11SlotClearPinCache(&slot);
    // Both the encrypted PIN and its key have to go; neither pointer may survive the clearing.
    EXPECT_EQ(slot.cachedPin, nullptr);
    EXPECT_EQ(slot.cacheKey, nullptr);
}

// The first record no slot uses, by index (slot id − 1); none left is a
// failure with an index of all ones.
TEST(P11SlotRecords, FirstFreeRecord)
{
    // Lists the slot ids in use and the result expected. With 1, 2 and 4 taken, id 3 is the first
    // one free, which is index 2.
    struct Case {
        std::vector<CK_SLOT_ID> used;
        CK_RV rc;
        CK_ULONG index;
    };
    std::vector<CK_SLOT_ID> all;
    for (CK_SLOT_ID id = 1; id <= kP11SlotCount; ++id) all.push_back(id);
    std::vector<CK_SLOT_ID> allButLast(all.begin(), all.end() - 1);
    const Case cases[] = {
        {{}, CKR_OK, 0},
        {{1}, CKR_OK, 1},
        {{1, 2, 4}, CKR_OK, 2},
        {{2, 3}, CKR_OK, 0},
        {allButLast, CKR_OK, kP11SlotCount - 1},
        {all, CKR_GENERAL_ERROR, ~CK_ULONG{0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.used.size());
        // A nonzero slotId is what marks a record as used. These are the shared global records, so
        // the loop after the checks sets them back to 0; otherwise the next case would start with
        // slots already taken.
        for (CK_SLOT_ID id : c.used) P11SlotRecord(id)->slotId = id;
        // The odd starting value proves that the failing case really writes all ones, and does not
        // just leave the variable alone.
        CK_ULONG index = 12345;
        EXPECT_EQ(P11SlotFindFree(&index), c.rc);
        EXPECT_EQ(index, c.index);
        for (CK_SLOT_ID id : c.used) P11SlotRecord(id)->slotId = 0;
    }
}

// The helper that ends a worker thread: asked to stop, the thread leaves
// its loop and is joined before the helper returns.
TEST(P11TokenThreads, EndingAThreadJoinsIt)
{
    // The worker may run before QvThreadBegin has handed its thread pointer back, so the pointer
    // is atomic and is published afterwards. The record is on the test's stack, so the thread must
    // have ended before the test returns.
    struct Worker {
        std::atomic<BlkThreadTag*> thread{nullptr};
        std::atomic<bool> left{false};
    } w;
    auto loop = [](void* arg) -> long {
        auto* self = static_cast<Worker*>(arg);
        // Waits for the pointer, for at most 10000 sleeps of 1 ms, or about ten seconds. If it
        // never arrives, the next loop is skipped and the thread ends instead of hanging.
        for (int i = 0; i < 10000 && !self->thread; ++i) usleep(1000);
        while (self->thread && !QvThreadShouldExit(self->thread)) usleep(1000);
        self->left = true;
        return 0;
    };
    BlkThreadTag* t = nullptr;
    ASSERT_EQ(QvThreadBegin(loop, &w, &t), QV_OK);
    w.thread = t;
    EXPECT_EQ(P11TokenEndThread(t), 0u);
    // The flag is set as the thread's last step, so finding it true right after the helper returns
    // shows that the helper waited for the thread.
    EXPECT_TRUE(w.left.load()) << "the thread left its loop on the stop request";
}

// A handle is the slot id minus one in the high part and the session number in the low 16 bits:
// slot 32, session 1 gives 31 << 16 | 1 = 0x1F0001. In the lookups, 0x200001 has slot part 32, one
// past the last, while 0x1 is well formed and fails only because no such session is open.
TEST(P11SessionHandles, HandleRules)
{
    EXPECT_EQ(P11SessionHandle(1, 1), 0x1u);
    EXPECT_EQ(P11SessionHandle(32, 1), 0x1F0001u);
    BlkP11SlotTag* slot = nullptr;
    BlkP11SessionTag* s = nullptr;
    EXPECT_EQ(P11SessionFind(0x10000, &slot, &s), CKR_SESSION_HANDLE_INVALID) << "number 0";
    EXPECT_EQ(P11SessionFind(0x200001, &slot, &s), CKR_SESSION_HANDLE_INVALID) << "slot part above 31";
    EXPECT_EQ(P11SessionFind(0x1, &slot, &s), CKR_SESSION_HANDLE_INVALID) << "no such session";
}

}  // namespace
