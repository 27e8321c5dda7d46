// The PKCS#11 provider end to end: the exports over the Slot layer, the GM
// driver and a private vtoken (its own socket, state, settings and IPC dir).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/uistub_standin.h"
#include "tests/support/vtoken_fixture.h"
#include "PKCS11/newpkcs11/interface/p11_frame.h"
#include "PKCS11/newpkcs11/interface/p11_session.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotClient.h"

namespace {

// The cast drops const because the C_ functions take a PIN through a non-const pointer. The result
// points into s and is good only while s lives; a temporary string lasts until the call it is
// passed to has returned. No terminator is promised to the callee, so callers pass the length
// beside it.
CK_UTF8CHAR_PTR Pin(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

// Cryptoki text fields have a fixed width, are padded with blanks and carry no terminator, so the
// width has to come from the caller. A 32-byte label holding "vtoken" and 26 blanks gives
// "vtoken"; a field of blanks gives an empty string, and the empty() check keeps back() off it.
std::string Field(const CK_UTF8CHAR* p, size_t n)
{
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Gives each test a token of its own and a started provider. GoogleTest calls TearDown before the
// fixture is destroyed, so C_Finalize runs while vt still exists. A test that finalises the
// provider itself has to keep initialised in step, or TearDown finalises once too often or not at
// all.
class P11E2E : public testing::Test {
protected:
    explicit P11E2E(const std::string& settings = "") : vt(settings) {}

    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        // The tests take PINs, length limits and names from the product's configuration, so they
        // follow the product under test. The pointer is borrowed: nothing here frees it.
        profile = cfg;
        userPin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        soPin.assign(reinterpret_cast<const char*>(cfg->defaultSoPin.data), cfg->defaultSoPin.length);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        // Set only after C_Initialize succeeded. The ASSERT above leaves SetUp on failure, and
        // TearDown then has nothing to finalise.
        initialised = true;
        ASSERT_NO_FATAL_FAILURE(FindSlot());
    }

    void TearDown() override
    {
        if (initialised) C_Finalize(nullptr);
    }

    // The slot of the token, once a listing shows it (a fresh token needs a
    // scan or two).
    void FindSlot()
    {
        // 0 stands for "not found", which no real slot can be mistaken for, since slot numbers
        // start at 1. The reset matters because tests call this again after a restart of the
        // provider or a new insertion.
        slot = 0;
        // At most 100 rounds with a pause of 100 ms, so about ten seconds besides the time the
        // calls take.
        for (int i = 0; i < 100 && slot == 0; ++i) {
            CK_SLOT_ID ids[32];
            CK_ULONG n = 32;
            if (C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK && n > 0) {
                // A listed slot is taken only once its token information can be read as well. With
                // a single token inserted, the first entry is the one wanted.
                CK_TOKEN_INFO info;
                if (C_GetTokenInfo(ids[0], &info) == CKR_OK) slot = ids[0];
            }
            if (slot == 0) usleep(100000);
        }
        // A fatal failure here leaves only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_NE(slot, 0u) << "no token showed up";
    }

    CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        // A refused open is recorded as a failure but does not end the test; the caller goes on
        // with whatever handle was stored, 0 if none was.
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_STATE State(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info;
        EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    // The PIN tests read this right after a refusal, because the return code alone does not say
    // how many tries are left.
    CK_ULONG DeviceError(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info;
        EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        return info.ulDeviceError;
    }
    CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string& pin)
    {
        return C_Login(h, type, Pin(pin), pin.size());
    }
    std::string Label()
    {
        CK_TOKEN_INFO info;
        EXPECT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
        return Field(info.label, sizeof info.label);
    }

    // The base of what follows: serial, slot and profile are filled in by SetUp and describe this
    // one vtoken.
    vtokentest::Vtoken vt;
    std::string serial, userPin, soPin;
    const BlkProductCfgTag* profile = nullptr;
    CK_SLOT_ID slot = 0;
    bool initialised = false;
};

// ---- information ------------------------------------------------------------------------

TEST_F(P11E2E, LibrarySlotAndTokenInformation)
{
    CK_INFO info;
    ASSERT_EQ(C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 2);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(Field(info.manufacturerID, 32), std::string(profile->makerShortName));

    CK_SLOT_INFO si;
    ASSERT_EQ(C_GetSlotInfo(slot, &si), CKR_OK);
    EXPECT_EQ(si.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
    // 0 and 33 are the nearest numbers outside the valid slots, 1 to 32.
    EXPECT_EQ(C_GetSlotInfo(0, &si), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetSlotInfo(33, &si), CKR_SLOT_ID_INVALID);

    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(slot, &ti), CKR_OK);
    // The mask limits the check to these two flags; other flags may differ without failing the
    // test.
    EXPECT_EQ(ti.flags & (CKF_RNG | CKF_LOGIN_REQUIRED), CKF_RNG | CKF_LOGIN_REQUIRED);
    EXPECT_EQ(ti.ulMaxSessionCount, 0xFFFFu);
    EXPECT_EQ(ti.ulMaxRwSessionCount, 0xFFFFu);
    // The model field is 16 bytes and the manufacturer field 32, so a raw comparison of 16 bytes
    // covers any padding too.
    EXPECT_EQ(memcmp(ti.model, ti.manufacturerID, 16), 0) << "the model is the manufacturer's first 16 bytes";
    // The field has room for 16 characters; a longer serial can only be compared by its beginning.
    EXPECT_EQ(Field(ti.serialNumber, 16), serial.substr(0, 16));
    EXPECT_EQ(Field(ti.label, 32), "vtoken");
    EXPECT_EQ(ti.ulMinPinLen, profile->userPinMin);
    EXPECT_EQ(ti.ulMaxPinLen, profile->userPinMax);
    // The standard's time field is 16 characters: fourteen digits from year to second, then two
    // reserved characters that are '0'.
    for (int i = 0; i < 14; ++i) EXPECT_TRUE(isdigit(ti.utcTime[i])) << i;
    EXPECT_EQ(ti.utcTime[14], '0');
    EXPECT_EQ(ti.utcTime[15], '0');

    // A read-write session counts in both totals: one of each kind gives 2 sessions, 1 of them
    // read-write.
    const CK_SESSION_HANDLE rw = Open(), ro = Open(CKF_SERIAL_SESSION);
    ASSERT_EQ(C_GetTokenInfo(slot, &ti), CKR_OK);
    EXPECT_EQ(ti.ulSessionCount, 2u);
    EXPECT_EQ(ti.ulRwSessionCount, 1u);
    C_CloseSession(rw);
    C_CloseSession(ro);
}

TEST_F(P11E2E, ListsAndTheirSizes)
{
    // A null list asks for the count alone.
    CK_ULONG n = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    CK_SLOT_ID none[1];
    // A real buffer with room for zero entries is not a size query: the call is refused, yet the
    // needed count, 1, is written back.
    CK_ULONG zero = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, none, &zero), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(zero, 1u);
    EXPECT_EQ(C_GetSlotList(CK_TRUE, none, nullptr), CKR_ARGUMENTS_BAD);

    // Every slot is listed without the token filter; an empty one is an
    // empty reader, not an invalid slot.
    CK_SLOT_ID all[32];
    CK_ULONG count = 32;
    ASSERT_EQ(C_GetSlotList(CK_FALSE, all, &count), CKR_OK);
    EXPECT_EQ(count, 32u);
    // A neighbour of the token's slot that stays within 1 to 32: slot 32 gives 31, slot 5 gives 6.
    // It is empty because only one token is inserted.
    const CK_SLOT_ID empty = slot == 32 ? 31 : slot + 1;
    CK_SLOT_INFO si;
    ASSERT_EQ(C_GetSlotInfo(empty, &si), CKR_OK);
    // The flags of an occupied slot, less CKF_TOKEN_PRESENT.
    EXPECT_EQ(si.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(C_GetTokenInfo(empty, &ti), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(empty, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);

    CK_ULONG m = 0;
    ASSERT_EQ(C_GetMechanismList(slot, nullptr, &m), CKR_OK);
    EXPECT_EQ(m, 61u);
    std::vector<CK_MECHANISM_TYPE> mechs(61);
    // One entry too few: the list is refused as a whole and the full count comes back in few. The
    // call after it uses m, still 61 from the size query, as its capacity.
    CK_ULONG few = 60;
    EXPECT_EQ(C_GetMechanismList(slot, mechs.data(), &few), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(few, 61u);
    ASSERT_EQ(C_GetMechanismList(slot, mechs.data(), &m), CKR_OK);
    // First and last entry together pin the order of the list as well as its length.
    EXPECT_EQ(mechs.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(mechs.back(), 0x10003u);
    CK_MECHANISM_INFO mi;
    ASSERT_EQ(C_GetMechanismInfo(slot, 0x10001, &mi), CKR_OK);
    EXPECT_EQ(mi.flags, 0x60301u);
    EXPECT_EQ(C_GetMechanismInfo(slot, 0x999, &mi), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_GetMechanismInfo(33, 0x10001, &mi), CKR_SLOT_ID_INVALID);
}

// ---- sessions and login ---------------------------------------------------------------

TEST_F(P11E2E, HandlesAndSessionRules)
{
    // A handle carries the slot less one above its low 16 bits and the session's number in them:
    // in slot 3 the first session is 0x20001, the second 0x20002.
    const CK_SESSION_HANDLE a = Open(), b = Open(), c = Open();
    EXPECT_EQ(a, ((slot - 1) << 16) | 1);
    EXPECT_EQ(b, ((slot - 1) << 16) | 2);
    // Leaves 1 and 3 open, so the next open tells the two numbering rules apart: filling the gap
    // would give 2, the highest plus one gives 4. Because 2 is not handed out again here, the
    // closed handle b stays invalid.
    ASSERT_EQ(C_CloseSession(b), CKR_OK);
    EXPECT_EQ(Open(), ((slot - 1) << 16) | 4) << "the highest plus one, not the gap";
    EXPECT_EQ(C_CloseSession(b), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO info;
    // Keeps the slot's part and makes the session number 0, which no session has, as numbering
    // starts at 1.
    EXPECT_EQ(C_GetSessionInfo(a & ~0xFFFFUL, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetSessionInfo(a, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_GetSessionInfo(c, &info), CKR_OK);
    EXPECT_EQ(info.slotID, slot);
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(C_CloseAllSessions(0), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(C_CloseAllSessions(slot), CKR_OK);
    EXPECT_EQ(C_GetSessionInfo(a, &info), CKR_SESSION_HANDLE_INVALID);
}

// The login belongs to the slot, not to the session it was made through: each login or logout
// below is done on one session and its effect is read on others.
TEST_F(P11E2E, LoginStatesAcrossSessions)
{
    const CK_SESSION_HANDLE rw = Open(), ro = Open(CKF_SERIAL_SESSION);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    // Refused although rw itself is read-write: the open read-only session ro is enough to bar the
    // SO.
    EXPECT_EQ(Login(rw, CKU_SO, soPin), CKR_SESSION_READ_ONLY_EXISTS);
    // 2 is CKU_CONTEXT_SPECIFIC in the standard; this provider does not take it as a login of its
    // own.
    EXPECT_EQ(Login(rw, 2, userPin), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(C_Login(rw, CKU_USER, Pin(std::string(33, '1')), 33), CKR_PIN_LEN_RANGE);

    ASSERT_EQ(Login(ro, CKU_USER, userPin), CKR_OK) << "no lock left held by the refusals above";
    EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
    const CK_SESSION_HANDLE later = Open(CKF_SERIAL_SESSION);
    EXPECT_EQ(State(later), CKS_RO_USER_FUNCTIONS) << "a new session takes the slot's login";
    EXPECT_EQ(Login(rw, CKU_USER, userPin), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(Login(rw, CKU_SO, soPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    // The login was made through ro, yet a logout through rw ends it for both.
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);

    // Both read-only sessions must be closed first, or the SO login below is refused as it was at
    // the start.
    C_CloseSession(ro);
    C_CloseSession(later);
    ASSERT_EQ(Login(rw, CKU_SO, soPin), CKR_OK);
    EXPECT_EQ(State(rw), CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE h = 0;
    // The same rule from the other side: while the SO is logged in no read-only session can be
    // opened, while a read-write one can and takes over the SO state.
    EXPECT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
    EXPECT_EQ(State(Open()), CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(Login(rw, CKU_USER, userPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
}

// The test reaches into the provider's session record and sets its flags by hand, so neither a
// search nor a signature has to be started. Each flag is cleared again and the same call repeated,
// which shows that the flag alone caused the refusal.
TEST_F(P11E2E, ASessionWithWorkInProgressNeitherLogsInNorOut)
{
    const CK_SESSION_HANDLE h = Open();
    BlkP11SessionTag* session = nullptr;
    ASSERT_EQ(P11SessionFind(h, nullptr, &session), CKR_OK);
    // A search, or any operation context, in progress.
    session->findActive = true;
    EXPECT_EQ(Login(h, CKU_USER, userPin), CKR_FUNCTION_FAILED);
    session->findActive = false;
    ASSERT_EQ(Login(h, CKU_USER, userPin), CKR_OK);
    // Set after the login, so that this time it is the logout that meets work in progress.
    session->opActive[kP11OpSign] = true;
    EXPECT_EQ(C_Logout(h), CKR_FUNCTION_FAILED);
    session->opActive[kP11OpSign] = false;
    EXPECT_EQ(C_Logout(h), CKR_OK);
}

// Follows the user PIN's try counter from the first wrong PIN down to the block, then through its
// release by the SO.
TEST_F(P11E2E, WrongPinsCountDownToLocked)
{
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
    const CK_ULONG first = DeviceError(h);
    // The upper 28 bits are the same for each wrong PIN; the low four hold the tries left.
    ASSERT_EQ(first & 0xFFFFFFF0u, 0xE06163C0u);
    CK_ULONG left = first & 0xF;
    // The loop and the final try need at least one more wrong PIN before the block, whatever the
    // token's full count is.
    ASSERT_GT(left, 1u);
    // If the first refusal leaves 9, the loop expects 8, 7 and so on down to 1 and stops there, so
    // that the try which blocks the PIN is made below, where a different return code is expected.
    while (left > 1) {
        ASSERT_EQ(Login(h, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
        // left is lowered before it is compared; the macro evaluates its arguments once, so each
        // round counts down by one.
        EXPECT_EQ(DeviceError(h), 0xE06163C0u | --left);
        EXPECT_EQ(State(h), CKS_RW_PUBLIC_SESSION) << "a wrong PIN logs nobody in";
    }
    EXPECT_EQ(Login(h, CKU_USER, "00000000"), CKR_PIN_LOCKED) << "the last try blocks the PIN";
    EXPECT_EQ(DeviceError(h), 0xE06163C0u);
    // Even the right PIN is refused once the count has reached 0.
    EXPECT_EQ(Login(h, CKU_USER, userPin), CKR_PIN_LOCKED);

    // The SO unblocks it with a new user PIN.
    ASSERT_EQ(Login(h, CKU_SO, soPin), CKR_OK);
    // A PIN different from the old one, so the login at the end can only succeed if C_InitPIN
    // really replaced it.
    const std::string fresh = "13572468";
    ASSERT_EQ(C_InitPIN(h, Pin(fresh), fresh.size()), CKR_OK);
    ASSERT_EQ(C_Logout(h), CKR_OK);
    EXPECT_EQ(Login(h, CKU_USER, fresh), CKR_OK);
}

// C_InitPIN is the SO's way to set the user PIN, C_SetPIN the holder's own way with the old PIN.
// The test checks who may use each, and in which order refusals are given.
TEST_F(P11E2E, InitPinAndSetPin)
{
    const CK_SESSION_HANDLE h = Open();
    const std::string fresh = "24681357";
    EXPECT_EQ(C_InitPIN(h, Pin(fresh), fresh.size()), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(h, CKU_USER, userPin), CKR_OK);
    EXPECT_EQ(C_InitPIN(h, Pin(fresh), fresh.size()), CKR_USER_NOT_LOGGED_IN) << "a user session";
    // The session is still a user's, which alone would be refused as above; the different code
    // shows that the length is judged before the login. The string holds 8 characters, so the 33
    // must be refused without reading that far.
    EXPECT_EQ(C_InitPIN(h, Pin(fresh), 33), CKR_ARGUMENTS_BAD);
    // Too long for the product: refused before any card command.
    const std::string tooLong(profile->userPinMax + 1, '7');
    EXPECT_EQ(C_SetPIN(h, Pin(userPin), userPin.size(), Pin(tooLong), tooLong.size()), CKR_PIN_LEN_RANGE);
    // The upper bits of the device error show a wrong PIN reached the card; the tries left are
    // masked off, as the count is not the point here.
    EXPECT_EQ(C_SetPIN(h, Pin("99999999"), 8, Pin(fresh), fresh.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(DeviceError(h) & 0xFFFFFFF0u, 0xE06163C0u);
    ASSERT_EQ(C_SetPIN(h, Pin(userPin), userPin.size(), Pin(fresh), fresh.size()), CKR_OK);
    ASSERT_EQ(C_Logout(h), CKR_OK);
    EXPECT_EQ(Login(h, CKU_USER, fresh), CKR_OK);

    // Opened while the user is logged in, then logged out through h. The old PIN given is the
    // right one, so the refusal comes from the session being read-only.
    const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    C_Logout(h);
    EXPECT_EQ(C_SetPIN(ro, Pin(fresh), fresh.size(), Pin(userPin), userPin.size()), CKR_SESSION_READ_ONLY);
}

TEST_F(P11E2E, SeventyThousandOverlappingOpenClosePairs)
{
    // Each session is opened before the previous one closes, so the numbers
    // run up to the top and must then come round again.
    CK_SESSION_HANDLE prev = Open();
    // 70000 is more than the 65536 values that the low 16 bits of a handle can hold. Opening
    // before closing keeps one session alive at each step, so the highest number keeps climbing;
    // with the order reversed, no session would be left and the numbers could start at 1 each
    // time.
    for (int i = 0; i < 70000; ++i) {
        CK_SESSION_HANDLE next = 0;
        ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &next), CKR_OK) << i;
        ASSERT_EQ(C_CloseSession(prev), CKR_OK) << i;
        prev = next;
    }
    // Without coming round, the numbers would have passed 0xFFFF well before the last round.
    EXPECT_LT(prev & 0xFFFF, 0xFFFFu);
    EXPECT_EQ(C_CloseSession(prev), CKR_OK);
}

// ---- token initialisation and labels --------------------------------------------------

TEST_F(P11E2E, InitTokenNeedsTheSoPinAndNoSessionOfOurs)
{
    // C_InitToken takes a label of exactly 32 bytes, padded with blanks and without a terminator;
    // that is why only the 5 letters of "Fresh" are copied, not the zero after them.
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    memcpy(label, "Fresh", 5);

    // A known label put there first serves as a marker: if it is still there after a refused
    // C_InitToken, the token was not initialised.
    ASSERT_EQ(C_SetTokenInfo(slot, 1, const_cast<char*>("Before"), 6), CKR_OK);
    EXPECT_EQ(Label(), "Before");
    const CK_SESSION_HANDLE h = Open();
    EXPECT_EQ(C_InitToken(slot, Pin(soPin), soPin.size(), label), CKR_SESSION_EXISTS);
    C_CloseSession(h);
    EXPECT_EQ(C_InitToken(slot, Pin("11111111"), 8, label), CKR_PIN_INCORRECT);
    EXPECT_EQ(Label(), "Before") << "a wrong SO PIN initialises nothing";

    ASSERT_EQ(C_InitToken(slot, Pin(soPin), soPin.size(), label), CKR_OK);
    EXPECT_EQ(Label(), "Fresh") << "the trailing blanks are cut";

    // A token whose SO PIN was changed keeps the SO PIN its initialisation
    // was given, not the product's default.
    const std::string newSo = "86421357";
    CK_SESSION_HANDLE so = Open();
    ASSERT_EQ(Login(so, CKU_SO, soPin), CKR_OK);
    ASSERT_EQ(C_SetPIN(so, Pin(soPin), soPin.size(), Pin(newSo), newSo.size()), CKR_OK);
    // An open session would make C_InitToken answer CKR_SESSION_EXISTS before the PIN mattered.
    C_CloseSession(so);
    EXPECT_EQ(C_InitToken(slot, Pin(soPin), soPin.size(), label), CKR_PIN_INCORRECT);
    ASSERT_EQ(C_InitToken(slot, Pin(newSo), newSo.size(), label), CKR_OK);
    // The login with the changed PIN proves that initialising did not set the SO PIN back to the
    // product's default.
    so = Open();
    EXPECT_EQ(Login(so, CKU_SO, newSo), CKR_OK);
}

TEST_F(P11E2E, SetTokenInfoChecksItsArguments)
{
    char label[] = "Label12";
    EXPECT_EQ(C_SetTokenInfo(slot, 2, label, 7), CKR_ARGUMENTS_BAD);
    // The label has 7 characters and the length given is 6: the two must agree. "Before" with 6 is
    // accepted in the test above.
    EXPECT_EQ(C_SetTokenInfo(slot, 1, label, 6), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(C_SetTokenInfo(33, 1, label, 7), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(C_SetTokenInfo(slot, 1, label, 7), CKR_OK);
    EXPECT_EQ(Label(), "Label12");
}

// ---- initialisation -----------------------------------------------------------------------

TEST_F(P11E2E, InitialiseAndFinaliseRules)
{
    EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    int dummy = 0;
    // The argument is reserved and must be null. The refusal leaves the provider running, as the
    // next line checks.
    EXPECT_EQ(C_Finalize(&dummy), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(P11IsInitialized());
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    initialised = false;

    // With all four mutex callbacks and no OS locking: accepted, never called.
    static std::atomic<int> calls{0};
    CK_C_INITIALIZE_ARGS args;
    // Zeroed flags mean that CKF_OS_LOCKING_OK is not set, and the reserved pointer is null.
    memset(&args, 0, sizeof args);
    // The callbacks are plain function pointers, so the lambdas may capture nothing; they can
    // count only because calls is static.
    args.CreateMutex = [](void**) -> CK_RV { return ++calls, CKR_OK; };
    args.DestroyMutex = [](void*) -> CK_RV { return ++calls, CKR_OK; };
    args.LockMutex = [](void*) -> CK_RV { return ++calls, CKR_OK; };
    args.UnlockMutex = [](void*) -> CK_RV { return ++calls, CKR_OK; };
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    initialised = true;
    CK_SESSION_INFO info;
    // h comes from before the finalise; it must not reach a session of the new start.
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID) << "a new start has no sessions";
    ASSERT_NO_FATAL_FAILURE(FindSlot());
    // Gives the provider some more work before the counter is read, so that 0 covers more than the
    // start alone.
    Open();
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(P11E2E, EightThreadsInitialiseAtOnce)
{
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    initialised = false;
    // go holds the threads back until they have been created, so their calls to C_Initialize
    // overlap as far as possible.
    std::atomic<int> go{0}, ok{0}, already{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            while (go.load() == 0) std::this_thread::yield();
            const CK_RV rc = C_Initialize(nullptr);
            if (rc == CKR_OK) ++ok;
            else if (rc == CKR_CRYPTOKI_ALREADY_INITIALIZED) ++already;
            else ++other;
        });
    go = 1;
    for (std::thread& t : threads) t.join();
    // Set before the checks, so that TearDown finalises the provider even if the counts turn out
    // wrong.
    initialised = ok.load() > 0;
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(already.load(), 7);
    EXPECT_EQ(other.load(), 0);
    ASSERT_NO_FATAL_FAILURE(FindSlot());
}

// A forked child starts afresh: the parent's sessions are not its own, its
// C_Initialize starts the provider, and it lists the token.  The test forks
// on purpose (fork is its subject); the child only calls the provider and
// _exits with a code per step.
TEST_F(P11E2E, AForkedChildInitialisesAfreshAndListsTheToken)
{
    // The session and login exist before the fork, so the child inherits them in its memory and
    // could wrongly go on using them.
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h, CKU_USER, userPin), CKR_OK);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must leave by _exit on each path: returning would run the rest of the test,
    // TearDown and the fixture's destructor a second time, on the parent's vtoken.
    if (child == 0) {
        CK_SESSION_INFO si;
        // The inherited handle is tried twice: first the provider counts as not started in this
        // process, then, once started, it does not know the handle.
        if (C_GetSessionInfo(h, &si) != CKR_CRYPTOKI_NOT_INITIALIZED) _exit(10);
        if (C_Initialize(nullptr) != CKR_OK) _exit(11);
        if (C_GetSessionInfo(h, &si) != CKR_SESSION_HANDLE_INVALID) _exit(12);
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        if (C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n != 1 || ids[0] != slot) _exit(13);
        CK_TOKEN_INFO ti;
        if (C_GetTokenInfo(slot, &ti) != CKR_OK) _exit(14);
        CK_SESSION_HANDLE mine = 0;
        if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &mine) != CKR_OK) _exit(15);
        // A public state shows that the parent's user login did not come along.
        if (C_GetSessionInfo(mine, &si) != CKR_OK || si.state != CKS_RO_PUBLIC_SESSION) _exit(16);
        if (C_Finalize(nullptr) != CKR_OK) _exit(17);
        _exit(0);
    }
    int status = -1;
    // Waits up to 600 times 100 ms, about a minute, and stops as soon as waitpid no longer answers
    // 0.
    for (int i = 0; i < 600 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(100000);
    // 0 means that the child is still running. If the loop has already collected it, waitpid
    // answers -1 here and nothing is killed. A killed child did not exit by itself, so WIFEXITED
    // below reports it.
    if (waitpid(child, nullptr, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step the child failed";
    EXPECT_EQ(State(h), CKS_RW_USER_FUNCTIONS) << "the parent's session and login are untouched";
}

// The sockets this process holds open ("socket:[inode]" of each descriptor).
std::set<std::string> OpenSockets()
{
    // The link text names the socket itself, not the descriptor's number. A forked child's
    // inherited descriptors give the same text, so sets taken in parent and child can be compared.
    std::set<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        char target[256];
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        // readlink writes no terminator; one byte of the buffer is held back for the zero set
        // below.
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        // Entries that are not links, such as "." and "..", fail here and are passed over.
        if (n <= 0) continue;
        target[n] = 0;
        if (strncmp(target, "socket:", 7) == 0) out.insert(target);
    }
    closedir(d);
    return out;
}

// A parent with a logged-in session forks, and parent and child work the
// token at the same time: each reads a file of its own in a loop and asks for
// the token information, the child through a provider it started afresh.
// Had the child kept the parent's connection to the virtual bus, answers
// would cross between them (or break the framing); here each sees only its
// own bytes, and the parent's session and login work on after the child ends.
TEST_F(P11E2E, ParentAndForkedChildUseTheTokenAtOnceWithoutCrossedAnswers)
{
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h, CKU_USER, userPin), CKR_OK);
    constexpr u32 kSize = 1500;  // several transport frames per read
    constexpr u32 kAnyone = 0xFF;
    // Byte i is seed + 7 * i, cut to 8 bits: the parent's file begins 11 18 1F, the child's 5A 61
    // 68 in hex. At each offset the two differ by 0x49, so even a single crossed byte is noticed.
    auto pattern = [](u8 seed) {
        std::vector<u8> v(kSize);
        for (u32 i = 0; i < kSize; ++i) v[i] = static_cast<u8>(seed + i * 7);
        return v;
    };
    const std::vector<u8> parentBytes = pattern(0x11), childBytes = pattern(0x5A);
    u32 app = 0, parentFile = 0, childFile = 0;
    // These handles are the parent's. The child opens the application and finds its file again on
    // its own, after starting its provider.
    ASSERT_EQ(XSlotAppOpen(static_cast<u32>(slot), profile->defaultAppName, &app), 0u);
    ASSERT_EQ(XSlotFileCreateViaNameEx(app, "forkparent", kSize, kAnyone, kAnyone, &parentFile), 0u);
    ASSERT_EQ(XSlotFileWrite(app, parentFile, parentBytes.data(), 0u, kSize), 0u);
    ASSERT_EQ(XSlotFileCreateViaNameEx(app, "forkchild", kSize, kAnyone, kAnyone, &childFile), 0u);
    ASSERT_EQ(XSlotFileWrite(app, childFile, childBytes.data(), 0u, kSize), 0u);

    // Through this pipe the child reports that its setup is done and its loop is about to begin.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    // Taken just before the fork, so it holds what the child inherits.
    const std::set<std::string> parentSockets = OpenSockets();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes name the step that failed.
        close(ready[0]);
        if (C_Initialize(nullptr) != CKR_OK) _exit(10);
        // The parent's connection to the bus is closed here (only here);
        // the child connects on its own at its first call that needs the
        // slots, not at C_Initialize.
        std::set<std::string> sockets = OpenSockets();
        // Of the inherited sockets exactly one, the bus connection, must be gone, and no new one
        // opened yet. If the parent had 3, the child has 2 here and 3 again after C_OpenSession,
        // the third being its own.
        size_t kept = 0;
        for (const std::string& sock : parentSockets) kept += sockets.count(sock);
        if (kept + 1 != parentSockets.size()) _exit(40);
        if (sockets.size() != kept) _exit(41);
        CK_SESSION_HANDLE mine = 0;
        if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &mine) != CKR_OK) _exit(11);
        sockets = OpenSockets();
        if (sockets.size() != kept + 1) _exit(42);
        if (C_Login(mine, CKU_USER, Pin(userPin), userPin.size()) != CKR_OK) _exit(12);
        u32 myApp = 0, myFile = 0;
        if (XSlotAppOpen(static_cast<u32>(slot), profile->defaultAppName, &myApp) != 0) _exit(13);
        if (XSlotFileFindEx(myApp, "forkchild", &myFile) != 0) _exit(14);
        if (write(ready[1], "r", 1) != 1) _exit(15);
        for (int i = 0; i < 60; ++i) {
            // A fresh buffer of zeros each round, so a read that reports success without filling
            // it does not pass on the bytes of the round before.
            std::vector<u8> back(kSize, 0);
            if (XSlotFileRead(myApp, myFile, back.data(), 0u, kSize) != 0) _exit(20);
            if (back != childBytes) _exit(21);
            CK_TOKEN_INFO ti;
            if (C_GetTokenInfo(slot, &ti) != CKR_OK) _exit(22);
            CK_SLOT_ID ids[32];
            CK_ULONG n = 32;
            if (C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n != 1 || ids[0] != slot) _exit(23);
        }
        if (XSlotAppClose(myApp) != 0) _exit(30);
        if (C_Finalize(nullptr) != CKR_OK) _exit(31);
        _exit(0);
    }
    // The parent must give up its copy of the write end. If the child dies early, the pipe then
    // reaches its end: poll returns at once and read gives 0, instead of waiting out the full
    // minute.
    close(ready[1]);
    pollfd pfd = {ready[0], POLLIN, 0};
    char byte = 0;
    const bool childReady = poll(&pfd, 1, 60000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);

    // The parent reads until the child has ended, so the whole of the
    // child's loop runs alongside; bounded both ways.
    int status = -1;
    // Errors are counted, not asserted, inside the loop: leaving the test there would leave the
    // child running and uncollected.
    int reads = 0, wrong = 0, failed = 0;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Goes on until the child has ended and at least 20 reads are done, so a child that ends early
    // still leaves a fair number of reads; the time limit covers one that hangs.
    while (std::chrono::steady_clock::now() < limit && (reads < 20 || !ended)) {
        // Once collected, the child is not waited for again, so status keeps its real exit code.
        if (!ended && waitpid(child, &status, WNOHANG) == child) ended = true;
        std::vector<u8> back(kSize, 0);
        if (XSlotFileRead(app, parentFile, back.data(), 0u, kSize) != 0) ++failed;
        else if (back != parentBytes) ++wrong;
        CK_SESSION_INFO si;
        if (C_GetSessionInfo(h, &si) != CKR_OK) ++failed;
        CK_SLOT_ID ids[32];
        CK_ULONG n = 32;
        if (C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n != 1) ++failed;
        ++reads;
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(childReady) << "the child never got as far as its loop";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step the child failed";
    EXPECT_EQ(wrong, 0) << "the parent was handed the child's bytes";
    EXPECT_EQ(failed, 0) << "of " << reads << " reads in the parent";

    // After the child: the parent's session, login and connection work on.
    EXPECT_EQ(State(h), CKS_RW_USER_FUNCTIONS);
    std::vector<u8> back(kSize, 0);
    EXPECT_EQ(XSlotFileRead(app, parentFile, back.data(), 0u, kSize), 0u);
    EXPECT_EQ(back, parentBytes);
    CK_TOKEN_INFO ti;
    EXPECT_EQ(C_GetTokenInfo(slot, &ti), CKR_OK);
    // Logging out and in again takes the login through a full round after the child has finalised
    // its own provider.
    EXPECT_EQ(C_Logout(h), CKR_OK);
    EXPECT_EQ(Login(h, CKU_USER, userPin), CKR_OK);
    EXPECT_EQ(XSlotFileDelete(app, parentFile), 0u);
    // A deletion makes the other file handles stale: found again by name.
    ASSERT_EQ(XSlotFileFindEx(app, "forkchild", &childFile), 0u);
    EXPECT_EQ(XSlotFileDelete(app, childFile), 0u);
    EXPECT_EQ(XSlotAppClose(app), 0u);
}

// ---- slot events ------------------------------------------------------------------------

TEST_F(P11E2E, RemovalAndInsertionReachABlockingWaitOnceEach)
{
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h, CKU_USER, userPin), CKR_OK);
    CK_SLOT_ID seen = 0;
    // The insertion made in SetUp has already been seen by the listing in FindSlot, so no event is
    // left over to confuse the wait below.
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &seen, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(C_WaitForSlotEvent(0, nullptr, nullptr), CKR_ARGUMENTS_BAD);

    // The start value is not CKR_OK, so a result that was never stored cannot pass for success.
    // seen is a plain variable written by the waiting thread; it may be read only after join.
    std::atomic<CK_RV> rc{0xFFFF};
    std::thread waiter([&] { rc = C_WaitForSlotEvent(0, &seen, nullptr); });
    // Other calls go on while the wait blocks.
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_OK);
    ASSERT_EQ(vt.Ctl({"remove", "--serial", serial}), "");
    waiter.join();
    ASSERT_EQ(rc.load(), CKR_OK);
    EXPECT_EQ(seen, slot);
    CK_SESSION_INFO si;
    EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_SESSION_HANDLE_INVALID) << "the listing closed the slot's sessions";
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &seen, nullptr), CKR_NO_EVENT) << "one report per event";

    std::thread waiter2([&] { rc = C_WaitForSlotEvent(0, &seen, nullptr); });
    // The same serial goes back in, so this is the return of the same token and not a second one.
    ASSERT_EQ(vt.Insert("hid", serial), serial);
    waiter2.join();
    ASSERT_EQ(rc.load(), CKR_OK);
    // The return of the token is taken up afresh, and slot may change here; seen is compared with
    // it afterwards.
    ASSERT_NO_FATAL_FAILURE(FindSlot());
    EXPECT_EQ(seen, slot);
    EXPECT_EQ(State(Open()), CKS_RW_PUBLIC_SESSION) << "the login went with the token";
}

TEST_F(P11E2E, ARemovedTokensSessionsCloseOnceACardCommandFindsItGone)
{
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(vt.Ctl({"remove", "--serial", serial}), "");
    // No listing yet: the login's command finds no device, and from then on
    // the token's sessions are closed.
    const CK_RV rc = Login(h, CKU_USER, userPin);
    EXPECT_EQ(rc, CKR_DEVICE_REMOVED) << std::hex << rc;
    CK_SESSION_INFO si;
    EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_SESSION_HANDLE_INVALID);
    CK_ULONG n = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_SESSION_HANDLE_INVALID) << "and stays closed after the listing";
}

TEST_F(P11E2E, FinaliseEndsABlockingWait)
{
    std::atomic<CK_RV> rc{0xFFFF};
    CK_SLOT_ID seen = 0;
    std::thread waiter([&] { rc = C_WaitForSlotEvent(0, &seen, nullptr); });
    while (gs_nP11WaitState.load() == 0) usleep(1000);  // the waiter is in its wait
    // Finalising before the waiter is inside would make its call fail with the same code for not
    // being started, and the test would prove nothing about ending a wait.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    initialised = false;
    // C_Finalize returned once the waiter had left, not at its give-up with
    // the waiter still polling.
    EXPECT_EQ(gs_nP11WaitState.load(), 0);
    // The thread holds references to rc and seen, so it must have ended before they go out of
    // scope.
    waiter.join();
    EXPECT_EQ(rc.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// ---- dialogs through the tokenui stand-in -------------------------------------------------

class P11UiE2E : public P11E2E {
protected:
    // MakeDir runs as an argument of the base constructor, before any member of this class exists.
    // That is why the directory's name is kept in a function's static and not in a member.
    P11UiE2E() : P11E2E(uistubtest::StandInSettings(MakeDir(), 30000)) {}
    ~P11UiE2E() override
    {
        uistubtest::StopStandIns(UiDir() + "/log");
        testtmp::RemoveTempDir(UiDir());
    }
    static std::string& UiDir()
    {
        static std::string dir;
        return dir;
    }
    static std::string MakeDir()
    {
        // Each test builds a new fixture and so gets a new directory; captures of an earlier test
        // are not counted.
        UiDir() = testtmp::MakeTempDir("p11ui");
        return UiDir();
    }
    // The temporary stream is closed at the end of the statement, so the script is on disk before
    // the next dialog can ask for it. Each call replaces the previous script.
    void Script(const std::string& text) { std::ofstream(UiDir() + "/script") << text << "\n"; }
    // Counts the places in the directory listing where the type is followed by "-"; two captures
    // of type 10001 give 2.
    int Captured(const std::string& type)
    {
        std::string names;
        vtokentest::Run({"/bin/ls", UiDir() + "/cap"}, &names);
        int n = 0;
        for (size_t at = names.find(type + "-"); at != std::string::npos; at = names.find(type + "-", at + 1)) ++n;
        return n;
    }
};

TEST_F(P11UiE2E, PlaceholderPinAndEmptyPinsReachTheDialogsAndCancelIsCancel)
{
    Script("* cancel");
    const CK_SESSION_HANDLE h = Open();
    // The product's placeholder, given in place of a PIN, makes C_Login ask for the PIN in a
    // dialog instead of sending the text to the card.
    const std::string placeholder(reinterpret_cast<const char*>(profile->pinFormValue.data),
                                  profile->pinFormValue.length);
    EXPECT_EQ(Login(h, CKU_USER, placeholder), CKR_CANCEL);
    EXPECT_EQ(State(h), CKS_RW_PUBLIC_SESSION);
    EXPECT_GE(Captured("10001"), 1) << "the verify-PIN dialog was asked for";
    // Null PINs of length 0 likewise lead to a dialog, here the one for changing the PIN. Either
    // of two dialog types is accepted, hence the sum below.
    EXPECT_EQ(C_SetPIN(h, nullptr, 0, nullptr, 0), CKR_CANCEL);
    EXPECT_GE(Captured("10005") + Captured("10006"), 1) << "the change-PIN dialog was asked for";

    // The same placeholder is used again and only the dialog's answer differs, so the successful
    // login must come from the PIN entered there.
    Script("* pin " + userPin);
    EXPECT_EQ(Login(h, CKU_USER, placeholder), CKR_OK) << "the PIN typed in the dialog logs in";
    EXPECT_EQ(State(h), CKS_RW_USER_FUNCTIONS);
}

}  // namespace
