// PINs, cached PINs, token information and applications end to end: the
// Slot function list, the Slot layer, the GM driver and a private vtoken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <atomic>

#include "tests/support/vtoken_fixture.h"
#include "drivers/gm/GmToken.h"
#include "e2e_support.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotApp.h"
#include "slot/SlotDevice.h"
#include "slot/SlotPin.h"

namespace {

// The low digit carries the tries left, so a refusal with 3 left reads 0xE06163C3. Tests that care
// only about the refusal mask that digit off with 0xFFFFFFF0.
constexpr u32 kStatusRetry = 0xE06163C0;
// The low half is the card's status word: ISO 7816 uses 6983 for a blocked authentication method,
// as it uses 63Cx for a failed one with x tries left.
constexpr u32 kPinLocked = 0xE0616983;
constexpr u32 kSlotParam = 0xE0603004;
constexpr u32 kNoCachedPin = 0xE060300D;
constexpr u32 kBufferTooSmall = 0xE0600005;

// The pointer borrows the string's storage. A temporary such as std::string(37, 'k') lives only
// until the end of the full expression, so the result must be used within the same call.
const u8* Bytes(const char* s) { return reinterpret_cast<const u8*>(s); }

u32 Get32(const void* record, size_t at)
{
    // Copied rather than read through a cast, because a byte buffer promises no alignment for a
    // u32.
    u32 v;
    memcpy(&v, static_cast<const u8*>(record) + at, 4);
    return v;
}

// Each test gets a vtoken of its own, a started Slot library and the default application open, but
// nobody logged in: a test that needs a verified PIN calls Verify itself. The checks run in the
// order written and build on the tries, cache and handles that the earlier ones left.
class PinE2E : public testing::Test {
protected:
    // The settings must be given at construction, since SetUp inserts the token and starts the
    // library from them.
    explicit PinE2E(const std::string& settings = "") : vt(settings) {}

    void SetUp() override
    {
        serial = vt.Insert("hid");
        ASSERT_FALSE(serial.empty());
        // The token is already inserted when the library starts. AttachedSlot answers 0 when it
        // finds no slot, which is why 0 is refused below.
        ASSERT_EQ(XSlotLibInit(), 0u);
        slot = e2epin::AttachedSlot();
        ASSERT_NE(slot, 0u);
        const BlkProductCfgTag* cfg = nullptr;
        ASSERT_EQ(GetProductConfig(&cfg), 0u);
        profile = cfg;
        // The profile keeps PINs as bytes with a length, so the copy goes by that length and not
        // by a terminator.
        userPin.assign(reinterpret_cast<const char*>(cfg->defaultUserPin.data), cfg->defaultUserPin.length);
        soPin.assign(reinterpret_cast<const char*>(cfg->defaultSoPin.data), cfg->defaultSoPin.length);
        ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(cfg->defaultAppName), &app), 0u);
    }
    // Runs before the members are destroyed, so the library is closed while vtoken is still there.
    void TearDown() override { XSlotLibFinal(); }

    // vtoken goes down and comes back with the same state directory, and the
    // library is started again too: what must survive is what the token
    // keeps, not anything the library remembers.
    void RestartToken()
    {
        // The library is closed before its token goes away. The slot and application handles
        // belong to that library run and are both fetched anew below. An ASSERT leaves only this
        // function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        XSlotLibFinal();
        vt.Stop();
        vt.Start();
        // Inserting under the old serial brings back the token with its stored state instead of
        // making a new one.
        ASSERT_EQ(vt.Insert("hid", serial), serial);
        ASSERT_EQ(XSlotLibInit(), 0u);
        slot = e2epin::AttachedSlot();
        ASSERT_NE(slot, 0u);
        ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(profile->defaultAppName), &app), 0u);
    }

    // Type 1 is the user PIN; the SO PIN is type 2. A success also puts the PIN in the cache, and
    // a refusal drops what was cached.
    u32 Verify(const std::string& pin)
    {
        return XSlotVerifyPin(app, 1u, Bytes(pin.c_str()), static_cast<u32>(pin.size()));
    }
    u32 Remaining()
    {
        // Starts at 99 so that a call that fails without writing cannot pass for a PIN with no
        // tries left.
        u32 maxTries = 0, remaining = 99, isDefault = 0;
        EXPECT_EQ(XSlotGetPinInfo(app, 1u, &maxTries, &remaining, &isDefault), 0u);
        return remaining;
    }

    vtokentest::Vtoken vt;
    std::string serial;
    u32 slot = 0;
    // The low byte of the handle is the slot and the next byte the application's index: index 2 on
    // slot 1 would be 0x0201.
    u32 app = 0;
    const BlkProductCfgTag* profile = nullptr;
    std::string userPin, soPin;
};

// ---- PINs --------------------------------------------------------------------------

TEST_F(PinE2E, WrongPinCountsDownLocksAndSoPinUnblocks)
{
    // Walks the user PIN from untouched to locked and back, with the SO PIN as the only way out.
    u32 maxTries = 0, remaining = 0, isDefault = 0;
    ASSERT_EQ(XSlotGetPinInfo(app, 1u, &maxTries, &remaining, &isDefault), 0u);
    ASSERT_GT(maxTries, 1u);
    EXPECT_EQ(remaining, maxTries);
    EXPECT_EQ(isDefault, 1u);

    // left is already lowered inside the body: with maxTries 3 it runs 2, 1, 0 and the codes end
    // in C2, C1, C0. The try that uses up the last chance therefore still reports a wrong PIN;
    // only the next one reports the lock.
    for (u32 left = maxTries; left-- > 0;) {
        EXPECT_EQ(Verify("00000000"), kStatusRetry | left);
        EXPECT_EQ(Remaining(), left);  // from the cached PIN information
    }
    // Even the right PIN is refused once the counter is at zero.
    EXPECT_EQ(Verify(userPin), kPinLocked);

    // The SO PIN has its own counter: 13 left in the low digit gives 0xE06163CD. The user PIN
    // stays locked after this refusal.
    EXPECT_EQ(XSlotUnblockPin(app, Bytes("11111111"), 8u, Bytes("24681357"), 8u), 0xE06163C0u | 13u)
        << "a wrong SO PIN counts the SO PIN down";
    // Unblocking sets a new user PIN and gives all the tries back, so the PIN is no longer the
    // default one.
    ASSERT_EQ(XSlotUnblockPin(app, Bytes(soPin.c_str()), static_cast<u32>(soPin.size()), Bytes("24681357"), 8u), 0u);
    EXPECT_EQ(Verify("24681357"), 0u);
    ASSERT_EQ(XSlotGetPinInfo(app, 1u, &maxTries, &remaining, &isDefault), 0u);
    EXPECT_EQ(remaining, maxTries);
    EXPECT_EQ(isDefault, 0u);
}

TEST_F(PinE2E, ChangedPinPersistsAcrossTokenRestart)
{
    ASSERT_EQ(Verify(userPin), 0u);
    ASSERT_EQ(XSlotChangePin(app, 1u, Bytes(userPin.c_str()), static_cast<u32>(userPin.size()), Bytes("135792468"),
                             9u),
              0u);
    // The old PIN must fail in the same library run too. This costs a try, which the successful
    // verification after the restart restores.
    EXPECT_EQ(Verify(userPin) & 0xFFFFFFF0u, kStatusRetry);
    ASSERT_NO_FATAL_FAILURE(RestartToken());
    EXPECT_EQ(Verify("135792468"), 0u);

    // A wrong old PIN is refused with the tries left and changes nothing.
    EXPECT_EQ(XSlotChangePin(app, 1u, Bytes("99999999"), 8u, Bytes("11112222"), 8u) & 0xFFFFFFF0u, kStatusRetry);
    // Proves that the refused change left the stored PIN alone, and restores the try it cost.
    EXPECT_EQ(Verify("135792468"), 0u);
}

// vtoken stops and a new one starts on the same socket while the library
// runs: the token leaves the list, then comes back on the new bus.
TEST_F(PinE2E, TokenComesBackOnANewBusWithoutALibraryRestart)
{
    ASSERT_EQ(Verify(userPin), 0u);
    vt.Stop();
    // Starts at 1 so the loop is entered. It waits at most 50 times 100 ms, about 5 seconds, for
    // the library to notice that the token has gone.
    u32 count = 1;
    for (int attempt = 0; attempt < 50 && count != 0; ++attempt) {
        u32 ids[32] = {};
        count = 0;
        // A failed listing counts as a token still present, so an error is never taken for an
        // empty list.
        if (XSlotList(1u, ids, &count) != 0) count = 1;
        if (count != 0) usleep(100000);
    }
    EXPECT_EQ(count, 0u) << "the token left with its bus";
    vt.Start();
    ASSERT_EQ(vt.Insert("hid", serial), serial);
    // The slot is looked up again and the application reopened, since the returned token need not
    // keep the handles it had before.
    slot = e2epin::AttachedSlot();
    ASSERT_NE(slot, 0u);
    ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(profile->defaultAppName), &app), 0u);
    EXPECT_EQ(Verify(userPin), 0u);
}

TEST_F(PinE2E, PinArgumentsAreCheckedBeforeTheCard)
{
    // The counter is read before the refused calls and compared at the end: one card command from
    // any of them would make the two differ.
    const long before = vt.Counter(serial, "commands");
    struct Case {
        u32 type;
        const u8* pin;
        u32 len;
    } cases[] = {
        {19, Bytes("12345678"), 8},  // no such type
        {0, Bytes("12345678"), 8},
        {1, Bytes("12345678"), 0},   // a PIN without its length
        {1, nullptr, 8},             // a length without a PIN
    };
    for (const Case& c : cases) EXPECT_EQ(XSlotVerifyPin(app, c.type, c.pin, c.len), kSlotParam) << c.type;
    // Type 4 takes the slot and not an application handle, and here a new value of 37 characters
    // is refused.
    EXPECT_EQ(XSlotChangePin(slot, 4u, static_cast<const u8*>(nullptr), 0u, Bytes(std::string(37, 'k').c_str()), 37u),
              kSlotParam);
    EXPECT_EQ(XSlotChangePin(app, 1u, static_cast<const u8*>(nullptr), 0u, Bytes("12345678"), 8u), kSlotParam);
    EXPECT_EQ(XSlotUnblockPin(app, static_cast<const u8*>(nullptr), 0u, Bytes("12345678"), 8u), kSlotParam);
    u32 m, r, d;
    // Types 3 and 4 have no tries to report through this call, while type 5 does, as the device
    // PIN test shows.
    EXPECT_EQ(XSlotGetPinInfo(app, 3u, &m, &r, &d), kSlotParam);
    EXPECT_EQ(XSlotGetPinInfo(app, 4u, &m, &r, &d), kSlotParam);
    EXPECT_EQ(vt.Counter(serial, "commands"), before);
}

TEST_F(PinE2E, DevicePinInformation)
{
    u32 maxTries = 0, remaining = 0, isDefault = 0;
    // The device's PIN belongs to no application, so the index byte is 0xFF: slot 1 becomes
    // 0xFF01. A created application never gets that index, as the application test checks.
    ASSERT_EQ(XSlotGetPinInfo(slot | 0xFF00u, 5u, &maxTries, &remaining, &isDefault), 0u);
    EXPECT_EQ(maxTries, 6u);
    EXPECT_EQ(remaining, 6u);
    EXPECT_EQ(isDefault, 1u);
}

// ---- cached PINs --------------------------------------------------------------------

TEST_F(PinE2E, CachedPinReverifiesAndClears)
{
    // A verified PIN is cached; a log-out, a clear and a refusal drop it.
    ASSERT_EQ(Verify(userPin), 0u);
    // Succeeds without a PIN argument because the verification above left one in the cache.
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 0u), 0u);
    // No PIN together with no length means log out. Only one of the two missing is a parameter
    // error, as PinArgumentsAreCheckedBeforeTheCard shows.
    EXPECT_EQ(XSlotVerifyPin(app, 1u, static_cast<const u8*>(nullptr), 0u), 0u);  // log out
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 0u), kNoCachedPin);

    // The cache is filled again before each way of dropping it, otherwise the next check would
    // pass on a cache that was already empty.
    ASSERT_EQ(Verify(userPin), 0u);
    ASSERT_EQ(XSlotCachePinClr(app), 0u);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 0u), kNoCachedPin);

    ASSERT_EQ(Verify(userPin), 0u);
    EXPECT_EQ(Verify("00000000") & 0xFFFFFFF0u, kStatusRetry);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 0u), kNoCachedPin);

    // Clearing the security state logs out on the card and drops the cache.
    ASSERT_EQ(Verify(userPin), 0u);
    ASSERT_EQ(XSlotClearSecureState(app), 0u);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 0u), kNoCachedPin);

    // A value put in the cache goes to the card when it is used: a wrong one
    // costs a try, the right one restores them.
    ASSERT_EQ(XSlotCachePinSet(app, Bytes("00000000"), 8u), 0u);
    // Read after the value is cached: caching alone costs no try, and the last successful
    // verification left the counter full.
    const u32 before = Remaining();
    // With 10 tries before, the expected code is 0xE06163C9.
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 0u), kStatusRetry | (before - 1));
    ASSERT_EQ(XSlotCachePinSet(app, Bytes(userPin.c_str()), static_cast<u32>(userPin.size())), 0u);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 0u), 0u);
    EXPECT_EQ(Remaining(), before);
}

TEST_F(PinE2E, CachedPinOfABlockedPinIsDropped)
{
    // Cached while the PIN still has tries; the wrong tries that follow then use them up.
    ASSERT_EQ(XSlotCachePinSet(app, Bytes(userPin.c_str()), static_cast<u32>(userPin.size())), 0u);
    // Block the PIN by wrong tries that do not go through the cache.
    for (u32 left = Remaining(); left-- > 0;) Verify("00000000");
    ASSERT_EQ(Remaining(), 0u);
    // Put back after the PIN is blocked, so the answer below comes from a cache that had a value.
    // It is kNoCachedPin and not kPinLocked, although the value is the right PIN.
    ASSERT_EQ(XSlotCachePinSet(app, Bytes(userPin.c_str()), static_cast<u32>(userPin.size())), 0u);
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 0u), kNoCachedPin);
}

// ---- token information --------------------------------------------------------------

TEST_F(PinE2E, TokenInformationRecordAtItsOffsets)
{
    // The record is read by byte offset, not through the struct's members, so a change of layout
    // fails here. The 0xAA filler makes a field that was never written stand out.
    u8 raw[kTokenInfoSize];
    memset(raw, 0xAA, sizeof raw);
    // The size and version words are input: they must be in the record before the call, after the
    // filler.
    const u32 size = kTokenInfoSize, version = kTokenInfoVersion;
    memcpy(raw, &size, 4);
    memcpy(raw + 4, &version, 4);
    ASSERT_EQ(XSlotGetTokenInfo(slot, reinterpret_cast<BlkTokenInfoTag*>(raw)), 0u);
    EXPECT_EQ(Get32(raw, 0), 588u);
    EXPECT_EQ(Get32(raw, 4), 2u);
    // The text fields are counted, with the length after the text: the serial starts at 44 and its
    // length is at 76, which leaves 32 bytes for it.
    EXPECT_EQ(Get32(raw, 76), serial.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 44), serial.size()), serial);
    EXPECT_EQ(Get32(raw, 80), 0u);
    EXPECT_EQ(Get32(raw, 84), profile->userPinMin);
    EXPECT_EQ(Get32(raw, 88), profile->userPinMax);
    EXPECT_GT(Get32(raw, 92), 0u);
    // Nobody has missed a PIN yet, so the tries left equal the maximum.
    EXPECT_EQ(Get32(raw, 96), Get32(raw, 92));
    EXPECT_EQ(Get32(raw, 100), 1u << 20);
    EXPECT_EQ(Get32(raw, 108), 1u << 20);
    EXPECT_EQ(Get32(raw, 104), Get32(raw, 116));
    // random generator, login required, user PIN set (the default application
    // is open), initialised, still the default PIN, fingerprint sensor
    EXPECT_EQ(Get32(raw, 128), 0x1u | 0x4u | 0x8u | 0x400u | 0x80000u | 0x100u);
    EXPECT_NE(raw[132], 0) << "device name";
    EXPECT_EQ(Get32(raw, 392), 1u);
    EXPECT_EQ(Get32(raw, 460), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 396), 5), "Quorv");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 464), Get32(raw, 528)), "Quorv virtual token");
    EXPECT_EQ(Get32(raw, 532), 2u << 16);
    EXPECT_EQ(Get32(raw, 556), Get32(raw, 560) - 105);
    // These two fields are 16 bits wide and adjacent, so Get32 at 564 would return both in one
    // word.
    u16 vid, pid;
    memcpy(&vid, raw + 564, 2);
    memcpy(&pid, raw + 566, 2);
    EXPECT_EQ(pid, 0xC11Fu);
    EXPECT_NE(vid, 0u);
    EXPECT_EQ(Get32(raw, 572), 5u);
    EXPECT_EQ(Get32(raw, 584), 2u);

    // A changed PIN is no longer the default one.
    ASSERT_EQ(XSlotChangePin(app, 1u, Bytes(userPin.c_str()), static_cast<u32>(userPin.size()), Bytes("97531864"),
                             8u),
              0u);
    BlkTokenInfoTag info;
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
    // 0x80000 is the default-PIN bit that was set in the flags word above.
    EXPECT_EQ(info.flags & 0x80000u, 0u);
}

// The record's size word says how much room the caller has: the short
// layout gets the fields before the default-application word and nothing
// past them; a size that fits no layout is refused and nothing is written.
TEST_F(PinE2E, TokenInformationHonoursTheSizeWord)
{
    // Called directly, as an application that loads the library does: the
    // internal Slot client always hands over whole records.
    u8 whole[kTokenInfoSize] = {};
    // This whole record is the reference against which the short one is compared.
    const u32 wholeSize = kTokenInfoSize, version = kTokenInfoVersion;
    memcpy(whole, &wholeSize, 4);
    memcpy(whole + 4, &version, 4);
    ASSERT_EQ(SlotGetTokenInfo(slot, reinterpret_cast<BlkTokenInfoTag*>(whole)), 0u);

    u8 raw[kTokenInfoSize];
    memset(raw, 0xAA, sizeof raw);
    const u32 shortSize = kTokenInfoSizeShort, oldVersion = 1;
    memcpy(raw, &shortSize, 4);
    memcpy(raw + 4, &oldVersion, 4);
    ASSERT_EQ(SlotGetTokenInfo(slot, reinterpret_cast<BlkTokenInfoTag*>(raw)), 0u);
    EXPECT_EQ(Get32(raw, 0), 392u);
    EXPECT_EQ(Get32(raw, 4), 1u) << "the caller's version stays";
    // The comparison starts at 8 because the size and version words differ between the two records
    // by design.
    EXPECT_EQ(memcmp(raw + 8, whole + 8, 392 - 8), 0) << "the same fields as the whole record";
    // The 196 bytes from 392 to 587 lie outside the room the caller declared, so the filler must
    // survive there.
    for (u32 i = 392; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0xAA) << "written past the short layout at " << i;

    // The sizes sit on both sides of the two accepted ones, 392 and 588; 0xAAAAAAAA is what the
    // size word holds when a caller leaves the filler in place.
    for (u32 bad : {4u, 391u, 393u, 587u, 589u, 0xAAAAAAAAu}) {
        memset(raw, 0xAA, sizeof raw);
        memcpy(raw, &bad, 4);
        EXPECT_EQ(SlotGetTokenInfo(slot, reinterpret_cast<BlkTokenInfoTag*>(raw)), 0xE0603004u) << bad;
        // Starts at 4, since the first word holds the bad size put there by the test.
        for (u32 i = 4; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0xAA) << bad << " wrote at " << i;
    }
}

TEST_F(PinE2E, LabelChangePersistsAndLimitsHold)
{
    // Tests both edges: one character over the maximum and one under the minimum are refused,
    // exactly the maximum is accepted.
    const std::string longest(profile->labelMax, 'L');
    EXPECT_EQ(XSlotChangeLabel(slot, (longest + "L").c_str()), kSlotParam);
    EXPECT_EQ(XSlotChangeLabel(slot, std::string(profile->labelMin - 1, 'l').c_str()), kSlotParam);
    ASSERT_EQ(XSlotChangeLabel(slot, longest.c_str()), 0u);
    // A shorter label after the longest one shows that nothing of the old text stays behind.
    ASSERT_EQ(XSlotChangeLabel(slot, "Relabelled"), 0u);
    BlkTokenInfoTag info;
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(e2epin::Label(info), "Relabelled");
    ASSERT_NO_FATAL_FAILURE(RestartToken());
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(e2epin::Label(info), "Relabelled");
}

TEST_F(PinE2E, TwoProcessesShareTheTokenCache)
{
    BlkTokenInfoTag info;
    // The label is changed and read back before the second process starts, so the shared cache
    // already holds the new text.
    ASSERT_EQ(XSlotChangeLabel(slot, "Shared"), 0u);
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
    // This process keeps using the token, so the cache stays fresh for the
    // second one; its reads are answered from the cache.
    std::atomic<bool> stop{false};
    std::thread keeper([&] {
        while (!stop) {
            // The thread reads into a record of its own and does not touch the one the test holds.
            BlkTokenInfoTag mine;
            XSlotGetTokenInfo(slot, &mine);
            usleep(50000);
        }
    });
    std::string out;
    const int status = vtokentest::Run({TOKENINFO_PROBE, vt.socket, serial}, &out);
    // The thread is stopped and joined before the first ASSERT: leaving the test with it still
    // joinable would end the process through std::terminate.
    stop = true;
    keeper.join();
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, "0 0 Shared\n") << "the second process's read sent card commands";
}

TEST_F(PinE2E, InitialisationMakesTheDefaultApplicationAnew)
{
    // PIN and label are both moved off their defaults first, so that finding the defaults
    // afterwards proves the initialisation set them.
    ASSERT_EQ(XSlotChangePin(app, 1u, Bytes(userPin.c_str()), static_cast<u32>(userPin.size()), Bytes("86420864"),
                             8u),
              0u);
    ASSERT_EQ(XSlotChangeLabel(slot, "Before"), 0u);
    BlkInitTokenParamTag p;
    memset(&p, 0, sizeof p);
    p.kind = 4;
    EXPECT_EQ(XSlotInitToken(slot, &p), kSlotParam);
    // The kind is put right again so that the label length is the only thing wrong in the next
    // call.
    p.kind = 0;
    p.labelLen = 65;
    EXPECT_EQ(XSlotInitToken(slot, &p), kSlotParam);
    // This length marks label and PIN as not given; the token then takes the profile's defaults
    // for both.
    p.labelLen = kInitTokenNoLength;
    p.pinLen = kInitTokenNoLength;
    ASSERT_EQ(XSlotInitToken(slot, &p), 0u);

    BlkTokenInfoTag info;
    ASSERT_EQ(XSlotGetTokenInfo(slot, &info), 0u);
    EXPECT_EQ(e2epin::Label(info), std::string(profile->defaultLabel));
    EXPECT_EQ(info.flags & 0x80000u, 0x80000u) << "the default PIN again";
    // The default application was made anew, so it is opened again before its PINs are tried.
    ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(profile->defaultAppName), &app), 0u);
    EXPECT_EQ(Verify(userPin), 0u);
    EXPECT_EQ(XSlotVerifyPin(app, 2u, Bytes(soPin.c_str()), static_cast<u32>(soPin.size())), 0u);
}

// An initialisation that names a label and a PIN drops the cached PINs of
// the slot (the one that names neither keeps them to the driver).
TEST_F(PinE2E, InitialisationWithAPinDropsTheCachedPins)
{
    ASSERT_EQ(Verify(userPin), 0u);
    // Makes sure there is something to drop; without it the last cache check could pass for the
    // wrong reason.
    ASSERT_EQ(XSlotCachePinVerifyEx(app, 0u), 0u) << "cached by the verification";
    BlkInitTokenParamTag p;
    memset(&p, 0, sizeof p);
    p.kind = 0;
    memcpy(p.label, "Fresh", 5);
    p.labelLen = 5;
    // The new PIN equals the old one, so a cached PIN that was kept would still verify. Only a
    // dropped cache gives kNoCachedPin below.
    memcpy(p.pin, userPin.data(), userPin.size());
    p.pinLen = static_cast<u32>(userPin.size());
    ASSERT_EQ(XSlotInitToken(slot, &p), 0u);
    ASSERT_EQ(XSlotAppOpen(slot, static_cast<const char*>(profile->defaultAppName), &app), 0u);
    // Must come before the Verify that follows, which fills the cache again.
    EXPECT_EQ(XSlotCachePinVerifyEx(app, 0u), kNoCachedPin);
    EXPECT_EQ(Verify(userPin), 0u) << "the default PIN of the new application";
}

// ---- applications -------------------------------------------------------------------

TEST_F(PinE2E, ApplicationsAreCreatedListedOpenedClosedAndDeleted)
{
    // The SO PIN comes first in the call and the user PIN second, each with 5 tries; the
    // verifications by type further down rely on that order.
    u32 handle = 0;
    ASSERT_EQ(XSlotAppCreate(slot, "PAYMENTS", Bytes("12345678"), 8u, 5u, Bytes("87654321"), 8u, 5u, 0x11u, &handle),
              0u);
    EXPECT_EQ(handle & 0xFFu, slot);
    const u32 index = (handle >> 8) & 0xFF;
    EXPECT_NE(index, 0u);
    EXPECT_NE(index, 255u);

    char names[512];
    u32 len = sizeof names;
    ASSERT_EQ(XSlotAppEnum(slot, names, &len), 0u);
    // Built with its length, because the list holds names that each end in a zero byte and a plain
    // C string would stop at the first.
    const std::string list(names, len);
    // The terminator is part of the search, so a longer name that merely begins alike does not
    // match.
    EXPECT_NE(list.find(std::string(profile->defaultAppName) + '\0'), std::string::npos);
    EXPECT_NE(list.find(std::string("PAYMENTS") + '\0'), std::string::npos);
    // Without a buffer the call only reports the length needed; with one that is too small it
    // reports the same length along with the error.
    u32 needed = 0;
    EXPECT_EQ(XSlotAppEnum(slot, static_cast<char*>(nullptr), &needed), 0u);
    EXPECT_EQ(needed, len);
    u32 small = 4;
    EXPECT_EQ(XSlotAppEnum(slot, names, &small), kBufferTooSmall);
    EXPECT_EQ(small, len);

    // Eight bytes more than the record, filled with 0xEE, show a write past its end.
    u8 rec[QV_TOKEN_APPINFO_SIZE + 8];
    memset(rec, 0xEE, sizeof rec);
    ASSERT_EQ(XSlotAppGetInfo(handle, rec), 0u);
    EXPECT_EQ(Get32(rec, 0), 0u);
    EXPECT_EQ(Get32(rec, 4), 49u);
    EXPECT_STREQ(reinterpret_cast<char*>(rec + 8), "PAYMENTS");
    EXPECT_EQ(rec[49], 0xEE) << "exactly 49 bytes";

    // The new application has PINs of its own.
    EXPECT_EQ(XSlotVerifyPin(handle, 1u, Bytes("87654321"), 8u), 0u);
    EXPECT_EQ(XSlotVerifyPin(handle, 2u, Bytes("12345678"), 8u), 0u);
    // One miss out of the 5 tries given at creation leaves 4, so the code is 0xE06163C4. The
    // default application's PIN does not open this one.
    EXPECT_EQ(XSlotVerifyPin(handle, 1u, Bytes(userPin.c_str()), static_cast<u32>(userPin.size())),
              kStatusRetry | 4u);

    // A name already in use is refused. The live handle is passed as the output, and the close
    // below must still work with it.
    EXPECT_EQ(XSlotAppCreate(slot, "PAYMENTS", Bytes("12345678"), 8u, 5u, Bytes("87654321"), 8u, 5u, 0x11u, &handle),
              0xE0603109u);
    ASSERT_EQ(XSlotAppClose(handle), 0u);
    u32 again = 0;
    ASSERT_EQ(XSlotAppOpen(slot, "PAYMENTS", &again), 0u);
    EXPECT_EQ(again & 0xFFu, slot);

    ASSERT_EQ(XSlotAppDelete(slot, "PAYMENTS"), 0u);
    len = sizeof names;
    ASSERT_EQ(XSlotAppEnum(slot, names, &len), 0u);
    EXPECT_EQ(std::string(names, len).find("PAYMENTS"), std::string::npos);
    // The low half is again a card status: 6A88 is ISO 7816's referenced data not found.
    EXPECT_EQ(XSlotAppOpen(slot, "PAYMENTS", &again), 0xE0616A88u);
}

TEST_F(PinE2E, ApplicationArgumentsAreRefusedWithoutACardCommand)
{
    const long before = vt.Counter(serial, "commands");
    u32 handle = 0;
    const std::string tooLong(33, 'n');
    EXPECT_EQ(XSlotAppOpen(slot, tooLong.c_str(), &handle), kSlotParam);
    EXPECT_EQ(XSlotAppOpen(slot, "", &handle), kSlotParam);
    EXPECT_EQ(XSlotAppDelete(slot, tooLong.c_str()), kSlotParam);
    // One digit below the profile's minimum; the user PIN beside it is acceptable, so the SO PIN
    // alone causes the refusal.
    const std::string shortSo(profile->soPinMin - 1, '1');
    EXPECT_EQ(XSlotAppCreate(slot, "X", Bytes(shortSo.c_str()), static_cast<u32>(shortSo.size()), 5u,
                             Bytes("87654321"), 8u, 5u, 0x11u, &handle),
              kSlotParam);
    EXPECT_EQ(XSlotAppCreate(slot, "X", Bytes("12345678"), 8u, 5u, Bytes("87654321"), 8u, 5u, 0x11u,
                             static_cast<u32*>(nullptr)),
              kSlotParam);
    EXPECT_EQ(vt.Counter(serial, "commands"), before);
}

TEST_F(PinE2E, DriverRefusesPinsLongerThanTheCardKeeps)
{
    // The card's record holds 16 bytes of PIN; a longer one would be cut
    // there while its proofs hash all of it.
    BlkTokenFunListTag ops;
    // The table is filled by the driver itself and called directly, so the length check tested is
    // the driver's own and not one of the Slot layer.
    memset(&ops, 0, sizeof ops);
    ASSERT_EQ(GmTokenGetFunctionList(&ops), 0u);
    // One more than the 16 bytes kept. It is tried once as the user PIN and once as the SO PIN,
    // each time beside a PIN of 8.
    const std::string pin17(17, '7');
    u32 index = 0;
    const long before = vt.Counter(serial, "commands");
    EXPECT_EQ(ops.AppCreate(slot, "LONGPIN", Bytes("12345678"), 8u, 5u, Bytes(pin17.c_str()), 17u, 5u, 0x11u, &index),
              kSlotParam);
    EXPECT_EQ(ops.AppCreate(slot, "LONGPIN", Bytes(pin17.c_str()), 17u, 5u, Bytes("12345678"), 8u, 5u, 0x11u, &index),
              kSlotParam);
    EXPECT_EQ(vt.Counter(serial, "commands"), before);
}

// ---- device services ----------------------------------------------------------------

TEST_F(PinE2E, IdentifiersCopyNoMoreThanTheCallerHolds)
{
    u8 id[64];
    u32 len = 4;
    memset(id, 0xCC, sizeof id);
    // With too little room the length is set to what is needed and the buffer stays untouched, as
    // the 0xCC below shows.
    EXPECT_EQ(XSlotGetMediaId(slot, id, &len), kBufferTooSmall);
    EXPECT_EQ(len, serial.size());
    EXPECT_EQ(id[0], 0xCC);
    len = sizeof id;
    ASSERT_EQ(XSlotGetMediaId(slot, id, &len), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), len), serial);

    // The length is both input and output, so it is set again before each call.
    len = sizeof id;
    EXPECT_EQ(XSlotGetCfcaId(slot, id, &len), 0xE0603001u) << "no CFCA id at attach";
    len = 0;
    EXPECT_EQ(XSlotGetChipSn(slot, static_cast<u8*>(nullptr), &len), 0u);
    EXPECT_EQ(XSlotGetChipSn(slot, id, static_cast<u32*>(nullptr)), kSlotParam);

    // The GM driver records a device policy without COS features at open:
    // the features answer as an all-zero record, not as an error.
    BlkCosFeaturesTag features;
    memset(&features, 0xCC, sizeof features);
    // Set after the filler because the form is input to the call; it is not part of the range
    // checked for zeros.
    features.form = 1;
    ASSERT_EQ(XSlotGetCosFeatures(slot, &features), 0u);
    const u8* bytes = reinterpret_cast<const u8*>(&features);
    for (size_t i = offsetof(BlkCosFeaturesTag, featuresA); i <= offsetof(BlkCosFeaturesTag, featureByte); ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST_F(PinE2E, ResetChecksItsArgumentsFirst)
{
    // Counts power-ups, so a reset refused for its arguments can be told from one that reached the
    // card.
    const long before = vt.Counter(serial, "power_on");
    EXPECT_EQ(XSlotReset(slot, static_cast<u8*>(nullptr), static_cast<u32*>(nullptr)), kSlotParam);
    EXPECT_EQ(vt.Counter(serial, "power_on"), before);
    u8 atr[64];
    u32 len = sizeof atr;
    ASSERT_EQ(XSlotReset(slot, atr, &len), 0u);
    // 0x3B opens an answer to reset in the direct convention of ISO 7816-3.
    EXPECT_EQ(atr[0], 0x3B);
    EXPECT_GT(vt.Counter(serial, "power_on"), before);
}

TEST_F(PinE2E, RawCommandsAndRandomNumbers)
{
    u8 random[32] = {};
    ASSERT_EQ(XSlotGenRand(slot, random, 32u), 0u);
    EXPECT_EQ(XSlotGenRand(slot, random, 0u), kSlotParam);
    // The last byte is the expected length, 8, and the answer's length below is also 8: the two
    // status bytes are not counted in it.
    const u8 getRandom[] = {0x80, 0x50, 0x00, 0x00, 0x08};
    u8 answer[64];
    u32 len = sizeof answer;
    ASSERT_EQ(XSlotSendApdu(slot, getRandom, 5u, answer, &len), 0u);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(XSlotSendApdu(slot, getRandom, 5u, answer, static_cast<u32*>(nullptr)), kSlotParam);
    EXPECT_EQ(XSlotSetFontType(slot, 20u), kSlotParam);
    EXPECT_EQ(XSlotSetWarningMsg(slot, ""), kSlotParam);
}

// ---- settings ---------------------------------------------------------------------

class PinSettingsE2E : public PinE2E {
protected:
    // The text reaches the vtoken when the base is constructed, before SetUp starts the library
    // and reads the product profile.
    PinSettingsE2E() : PinE2E("pin.default_user = 11223344\npin.default_so = 55667788\n") {}
};

TEST_F(PinSettingsE2E, DefaultPinsComeFromTheSettings)
{
    // The profile may already have been loaded in this process, by a test that ran earlier; these
    // PINs cannot show up then, so the test is skipped and not failed.
    if (userPin != "11223344") GTEST_SKIP() << "the product profile was loaded before the settings were set";
    // The default application the library made at attach carries them.
    EXPECT_EQ(Verify("11223344"), 0u);
    EXPECT_EQ(XSlotVerifyPin(app, 2u, Bytes("55667788"), 8u), 0u);
}

}  // namespace
