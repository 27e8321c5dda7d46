// The GM driver's applications, PIN operations and PIN proofs against a
// scripted card: the commands they send, byte for byte, and what they keep in
// the per-process and shared application records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/drivers/gm/fake_card.h"
#include "tests/drivers/gm/standin_context.h"
#include "common/QvCommon.h"
#include "crypto/QvCommonLib.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/gm/GmHooks.h"
#include "drivers/gm/GmToken.h"
#include "drivers/gm/GmTokenApp.h"
#include "drivers/gm/GmTokenPin.h"
#include "slot/QvProductCfg.h"

namespace {

using gmtest::Bytes;
using gmtest::Cat;
using gmtest::Hex;

constexpr u32 kSlot = 1;
constexpr u32 kSm4 = 1024;
// The two bytes differ, so an AppId sent in the wrong byte order shows up in the command
// comparisons.
constexpr u16 kAppId = 0x1234;

// The open-application answer: rights, user max/left, SO max/left, AppId.
Bytes OpenAnswer(u16 appId = kAppId) { return Bytes{0, 0, 0, 0x11, 6, 6, 10, 10, u8(appId >> 8), u8(appId)}; }

// Derives the key the tests expect for a PIN: the PIN's bytes are hashed to 20 bytes and the first
// 16 become the SM4 key, which is 128 bits long.
Bytes PinKey(const std::string& pin)
{
    u8 digest[20];
    QvHashData(0x80000002, pin.data(), static_cast<u32>(pin.size()), digest);
    return Bytes(digest, digest + 16);
}

// n goes in as the room in out and comes back as the length written, to which the result is
// trimmed. A failure is recorded without stopping, because a function that returns a value cannot
// use the ASSERT macros.
Bytes Sm4Decrypt(const Bytes& key, const u8* data, u32 len)
{
    Bytes out(len);
    u32 n = len;
    EXPECT_EQ(QvSymmDecEcb(kSm4, key.data(), data, len, out.data(), &n), 0u);
    out.resize(n);
    return out;
}

// Computes the four MAC bytes a command carries. The IV is the card's 8 random bytes followed by 8
// zero bytes, so random must hold at least 8; of the 16-byte result only the first 4 are kept.
Bytes Mac(const Bytes& key, const Bytes& random, const u8* data, u32 len)
{
    u8 iv[16] = {};
    memcpy(iv, random.data(), 8);
    u8 mac[16];
    u32 n = sizeof mac;
    EXPECT_EQ(QvSymmMac(kSm4, key.data(), iv, data, len, mac, &n), 0u);
    return Bytes(mac, mac + 4);
}

// Each test gets a context in slot kSlot with an empty image of its own, while the scripted card
// is one object shared by all tests. Answers must be queued before the driver call that uses them,
// and tests clear card.sent when only later commands matter.
class GmDriver : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QvCommonLibInit(), 0u);  // the curves of the SM2 encryption
        card.Install();
        KeepDevInfo();
        // The assertions inside Make return only from Make itself. This wrapper stops SetUp too,
        // which would otherwise go on with a null or half-made context.
        ASSERT_NO_FATAL_FAILURE(standIn.Make(kSlot));
        ctx = standIn.ctx;
        ASSERT_EQ(GetProductConfig(&profile), 0u);
    }
    void TearDown() override
    {
        // The context lives in the slot's attribute and outlasts this object, but its image and
        // cache pointers lead into standIn. They are set to null here, before standIn is
        // destroyed.
        standIn.Drop();
        card.Uninstall();
        QvCommonLibRelease();
    }

    // The card's device information as the driver keeps it (host order):
    // random numbers come in blocks of its size.  A PIN change drops it.
    void KeepDevInfo()
    {
        u8 info[288] = {};
        const u16 block = 2048;
        memcpy(info + 224, &block, 2);
        ASSERT_EQ(CardDevSetBlob(kSlot, QV_ATTR_DRIVER_INFO, info, sizeof info), 0u);
    }

    // Opens an application that needs a card command, and returns its local index, or 0xFFFFFFFF
    // if no record came back. Do not use it for a name already open and not stale: that open sends
    // nothing, so the queued answer would be left over for a later command.
    u32 Open(const char* name, u16 appId = kAppId)
    {
        card.Queue(OpenAnswer(appId));
        BlkGmAppLocalTag* local = nullptr;
        EXPECT_EQ(GmTokenAppOpenByName(ctx, name, &local, nullptr), 0u);
        return local ? local->index : 0xFFFFFFFF;
    }
    BlkGmAppSharedTag* Shared(const char* name) { return GmTokenAppFindShared(ctx, name); }
    // Counts the sent commands by their instruction byte, the second byte of a command; anything
    // shorter than two bytes is skipped.
    size_t Count(u8 ins)
    {
        size_t n = 0;
        for (const auto& s : card.sent)
            if (s.bytes.size() > 1 && s.bytes[1] == ins) ++n;
        return n;
    }

    gmtest::FakeCard& card = gmtest::FakeCard::Get();
    gmtest::StandInContext standIn;
    BlkGmTokenCtxTag* ctx = nullptr;
    const BlkProductCfgTag* profile = nullptr;
};

// ---- applications ------------------------------------------------------------------------

TEST_F(GmDriver, DefaultApplicationTakesIndexZeroOthersTheFreeOnes)
{
    // The name comes from the product configuration, so the test holds for whatever default the
    // profile sets. Index 0 stays reserved for it, which is why a first application of another
    // name gets index 1.
    EXPECT_EQ(Open(profile->defaultAppName), 0u);
    const u32 a = Open("SECOND", 0x0002);
    const u32 b = Open("THIRD", 0x0003);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(+Shared("SECOND")->appId, 0x0002u);
    EXPECT_EQ(+Shared("SECOND")->refCount, 1u);
}

TEST_F(GmDriver, LastReleaseClosesOnTheCardOnlyWhenNoProcessHoldsIt)
{
    const u32 index = Open("APP");
    card.sent.clear();
    BlkGmAppLocalTag* local = nullptr;
    ASSERT_EQ(GmTokenAppOpenByName(ctx, "APP", &local, nullptr), 0u);  // reused: no command
    EXPECT_TRUE(card.sent.empty());
    EXPECT_EQ(local->openCount, 2u);

    // The local count goes from 2 to 1 here, and nothing is sent. The second close takes it to 0,
    // and as the shared count was 1, the card gets its close command.
    ASSERT_EQ(GmTokenAppClose(kSlot, static_cast<u8>(index)), 0u);
    EXPECT_EQ(Count(0x28), 0u);
    ASSERT_EQ(GmTokenAppClose(kSlot, static_cast<u8>(index)), 0u);
    ASSERT_EQ(Count(0x28), 1u);
    // Header 80 28 00 00, then the length in extended form, 00 00 02, then the AppId 0x1234 with
    // its high byte first.
    EXPECT_EQ(card.sent.back().bytes, Hex("80 28 00 00 00 00 02 12 34"));
    EXPECT_EQ(+Shared("APP"), nullptr);

    // Another process holds it as well: this process lets go, the card keeps it.
    const u32 again = Open("APP");
    // Raising the count by hand stands for a second process. The close below takes it from 2 to 1,
    // so the shared record stays, although the local one is gone and the index can no longer be
    // acquired.
    Shared("APP")->refCount = 2;
    card.sent.clear();
    ASSERT_EQ(GmTokenAppClose(kSlot, static_cast<u8>(again)), 0u);
    EXPECT_TRUE(card.sent.empty());
    ASSERT_NE(Shared("APP"), nullptr);
    EXPECT_EQ(+Shared("APP")->refCount, 1u);
    EXPECT_EQ(GmTokenAppAcquire(ctx, again, 1, nullptr, nullptr), 0xE0603107u) << "no longer open here";
}

TEST_F(GmDriver, StaleApplicationIsOpenedAgainWithOneMoreLocalReference)
{
    Open("APP");
    BlkGmAppSharedTag* shared = Shared("APP");
    // A stale record keeps its name and AppId but must be opened on the card again, hence the
    // queued answer. The local count then goes from 1 to 2 and the flag is cleared.
    shared->flags = GM_APP_STALE;
    card.sent.clear();
    card.Queue(OpenAnswer());
    BlkGmAppLocalTag* local = nullptr;
    ASSERT_EQ(GmTokenAppOpenByName(ctx, "APP", &local, nullptr), 0u);
    EXPECT_EQ(Count(0x26), 1u);
    EXPECT_EQ(local->openCount, 2u);
    EXPECT_EQ(+shared->refCount, 1u) << "the same process, no new process reference";
    EXPECT_EQ(+shared->flags, 0u);
}

// Another process deleted the application and made another one under its
// name, which that process holds: the shared record is the new application's,
// with a count of its own.  This process's old reference is not in it.
TEST_F(GmDriver, AnApplicationMadeAgainElsewhereUnderTheNameIsAnotherOne)
{
    enum class Then { Close, Use, OpenAgain };
    struct Case {
        const char* what;
        Then then;
        u32 refCount;  // of the new application's record afterwards
    };
    const Case cases[] = {
        {"closing here lets go of the old one only", Then::Close, 1},
        {"using the index here holds the new one", Then::Use, 2},
        {"opening the name again here holds the new one", Then::OpenAgain, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u32 index = Open("APP");
        BlkGmAppLocalTag& local = ctx->apps[index];
        // A non-zero fill makes the wipe visible: the check further down passes only if every byte
        // has been set to zero.
        memset(&local.userPinCache, 0x5A, sizeof local.userPinCache);
        BlkGmAppSharedTag* shared = Shared("APP");
        // Changing the AppId from 0x1234 to 0x0777 under the same name makes the local record
        // refer to an application that is gone. The count of 1 belongs to the other process alone.
        shared->appId = 0x0777;
        shared->refCount = 1;
        card.sent.clear();
        switch (c.then) {
        case Then::Close: ASSERT_EQ(GmTokenAppClose(kSlot, static_cast<u8>(index)), 0u); break;
        case Then::Use: ASSERT_EQ(GmTokenAppAcquire(ctx, index, 1, nullptr, nullptr), 0u); break;
        case Then::OpenAgain: ASSERT_EQ(GmTokenAppOpenByName(ctx, "APP", nullptr, nullptr), 0u); break;
        }
        EXPECT_TRUE(card.sent.empty()) << "nothing closed on the card";
        ASSERT_EQ(Shared("APP"), shared);
        // Closing drops a reference that was never part of the new count, so it stays 1. Using or
        // opening again adds this process, 1 + 1 = 2.
        EXPECT_EQ(+shared->refCount, c.refCount);
        EXPECT_EQ(QvMemCmpValue(&local.userPinCache, 0, sizeof local.userPinCache), 0u)
            << "the old application's cached PIN is not kept for the new one";
        // Letting go of what this process holds now leaves the other holder's.
        while (local.name[0] != 0) ASSERT_EQ(GmTokenAppClose(kSlot, static_cast<u8>(index)), 0u);
        EXPECT_TRUE(card.sent.empty());
        EXPECT_EQ(+shared->refCount, 1u);
        // Removes the other holder's record, so that the next case opens "APP" afresh with AppId
        // 0x1234.
        memset(shared, 0, sizeof *shared);
    }
}

TEST_F(GmDriver, ReleaseOfARemovedDeviceSendsNothing)
{
    const u32 index = Open("APP");
    card.sent.clear();
    // Local and shared counts are both 1, a state in which GmTokenAppClose would send 0x28. This
    // release clears both records without a command.
    ASSERT_EQ(GmTokenAppRelease(ctx, index, 1, 0), 0u);
    EXPECT_TRUE(card.sent.empty());
    EXPECT_EQ(ctx->apps[index].name[0], 0);
    EXPECT_EQ(+Shared("APP"), nullptr);
}

TEST_F(GmDriver, FailedCardOpenTakesNoRecord)
{
    card.Queue(0x6A88);
    // A card status without a code of its own is returned in the low 16 bits: 0x6A88 becomes
    // 0xE0616A88.
    EXPECT_EQ(GmTokenAppOpenByName(ctx, "MISSING", nullptr, nullptr), 0xE0616A88u);
    EXPECT_EQ(GmTokenAppFindLocal(ctx, "MISSING"), nullptr);
    EXPECT_EQ(+Shared("MISSING"), nullptr);
    EXPECT_EQ(Open("PRESENT"), 1u) << "index 1 is still free";
}

TEST_F(GmDriver, ApplicationInformationIsExactly49Bytes)
{
    const u32 index = Open("APP");
    u8 record[64];
    // The fill marks untouched bytes. Bytes 0 to 48 belong to the record, with two words first and
    // the name from byte 8, so byte 49 must still be 0xEE.
    memset(record, 0xEE, sizeof record);
    ASSERT_EQ(GmTokenAppGetInfo(kSlot, static_cast<u8>(index), record), 0u);
    u32 w0, w1;
    memcpy(&w0, record, 4);
    memcpy(&w1, record + 4, 4);
    EXPECT_EQ(w0, 0u);
    EXPECT_EQ(w1, 49u);
    EXPECT_STREQ(reinterpret_cast<char*>(record + 8), "APP");
    EXPECT_EQ(record[49], 0xEE);
    u32 id = 0;
    ASSERT_EQ(GmTokenAppGetId(kSlot, static_cast<u8>(index), &id), 0u);
    EXPECT_EQ(id, kAppId);
    EXPECT_EQ(GmTokenAppGetId(kSlot, 7, &id), 0xE0603107u) << "not open";
}

TEST_F(GmDriver, DeviceLevelRecordIsReset)
{
    BlkGmAppLocalTag* local = nullptr;
    BlkGmAppSharedTag* shared = nullptr;
    // Index 255 can be acquired without an open, and its records come back with AppId 0xFFFF and
    // all-ones counts. Index 256 is out of range and gives 0xE0603005, unlike a valid index that
    // is not open, which gives 0xE0603107.
    ASSERT_EQ(GmTokenAppAcquire(ctx, 255, 1, &local, &shared), 0u);
    EXPECT_EQ(+shared->appId, 0xFFFFu);
    EXPECT_EQ(+shared->refCount, 0xFFFFFFFFu);
    EXPECT_EQ(local->openCount, 0xFFFFFFFFu);
    EXPECT_EQ(GmTokenAppAcquire(ctx, 256, 1, &local, &shared), 0xE0603005u);
}

// ---- PIN operations ------------------------------------------------------------------------

TEST_F(GmDriver, LocalUnblockIsEncipheredUnderTheSoPinAndMacked)
{
    const u32 index = Open("APP");
    const Bytes r = Hex("1122334455667788");
    // The answers are used in the order queued: the random number for the MAC, the status of the
    // unblock, then the PIN information.
    card.Queue(r);
    card.Queue(0x9000);
    card.Queue(Bytes{6, 6, 0});  // the PIN information read again
    ASSERT_EQ(GmTokenUnblockPin(kSlot, static_cast<u8>(index), reinterpret_cast<const u8*>("SOPIN123"), 8,
                                reinterpret_cast<const u8*>("654321"), 6),
              0u);
    const Bytes* unblock = nullptr;
    for (const auto& s : card.sent)
        if (s.bytes[1] == 0x1A) unblock = &s.bytes;
    ASSERT_NE(unblock, nullptr);
    // 7 header bytes, 2 of AppId, 16 of ciphertext and 4 of MAC make 29. The length field counts
    // what follows the header: 2 + 16 + 4 = 22, or 0x16.
    ASSERT_EQ(unblock->size(), 29u);
    EXPECT_EQ(Bytes(unblock->begin(), unblock->begin() + 9), Hex("84 1A 00 00 00 00 16 12 34"));
    const Bytes key = PinKey("SOPIN123");
    // The deciphered block is the PIN length in two bytes, low byte first, the six digits, a byte
    // 80 and zeros up to the block size: 2 + 6 + 1 + 7 = 16.
    EXPECT_EQ(Sm4Decrypt(key, unblock->data() + 9, 16), Hex("06 00 363534333231 80 00000000000000"));
    // The MAC covers the first 25 bytes, header and AppId included, and is taken over the
    // ciphertext, not the plain PIN.
    EXPECT_EQ(Bytes(unblock->begin() + 25, unblock->end()), Mac(key, r, unblock->data(), 25));
    EXPECT_EQ(ctx->image->devInfoFlags & 1, 0u) << "a PIN change is a token change";

    KeepDevInfo();
    card.Queue(r);
    // This status has a code of its own, 0xE0603015, instead of the general form 0xE0616986.
    card.Queue(0x6986);
    EXPECT_EQ(GmTokenUnblockPin(kSlot, static_cast<u8>(index), reinterpret_cast<const u8*>("SOPIN123"), 8,
                                reinterpret_cast<const u8*>("654321"), 6),
              0xE0603015u);
}

TEST_F(GmDriver, RemoteKeyServesOneAttempt)
{
    const u32 index = Open("APP");
    // The one-time key: the SM2 generator point, a valid public key.
    const Bytes point = Hex(
        "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
        "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
    // Two fields, each a tag and a two-byte length. C0 holds 16 bytes, which are returned to the
    // caller; C1 holds 0x84 = 132 bytes: 4 leading bytes, the 64-byte point and 64 zero bytes.
    // Only the 64 bytes of the key are kept in the context.
    card.Queue(Cat({Hex("C0 00 10"), Bytes(16, 0x5C), Hex("C1 00 84 00 00 01 00"), point, Bytes(64, 0)}));
    // One buffer serves both ways: its first 3 bytes are the input, and the 16 bytes of the answer
    // overwrite them.
    u8 buffer[64] = {1, 2, 3};
    u32 outLen = sizeof buffer;
    ASSERT_EQ(GmTokenGetRemoteAuthParam(kSlot, static_cast<u8>(index), 0, buffer, 3, &outLen), 0u);
    EXPECT_EQ(outLen, 16u);
    EXPECT_EQ(ctx->remoteKeyLen, 64u);

    const u8 proof[16] = {9};
    BlkRemoteAuthTag auth = {};
    auth.kind = 1;
    auth.hashAlg = 0x80000006;
    auth.dataA = proof;
    auth.dataALen = sizeof proof;
    card.Queue(0x9000);
    card.Queue(Bytes{6, 6, 0});
    ASSERT_EQ(GmTokenUnblockPinRemote(kSlot, static_cast<u8>(index), &auth, nullptr, 0,
                                      reinterpret_cast<const u8*>("24681357"), 8),
              0u);
    EXPECT_EQ(ctx->remoteKeyLen, 0u);
    // The first attempt used up the key, so the same call now fails, with no answer queued for it.
    EXPECT_EQ(GmTokenUnblockPinRemote(kSlot, static_cast<u8>(index), &auth, nullptr, 0,
                                      reinterpret_cast<const u8*>("24681357"), 8),
              0xE0603107u);
    // The key is still missing here, yet the error differs from the one above, so the kind is
    // checked before the key.
    auth.kind = 0;
    EXPECT_EQ(GmTokenUnblockPinRemote(kSlot, static_cast<u8>(index), &auth, nullptr, 0,
                                      reinterpret_cast<const u8*>("24681357"), 8),
              0xE0600013u);
}

TEST_F(GmDriver, EncodePinAndCachedProofArguments)
{
    // The type is read and written back: 17 becomes 1 and 18 becomes 2, while the PIN text of the
    // first call comes out unchanged.
    u32 type = 17;
    u8 out[64];
    u32 len = sizeof out;
    ASSERT_EQ(GmTokenEncodePin(kSlot, &type, reinterpret_cast<const u8*>("abc"), 3, out, &len), 0u);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "abc");
    type = 18;
    // len is room on entry and length on return, so it has to be set again after the first call
    // left 3 in it.
    len = sizeof out;
    ASSERT_EQ(GmTokenEncodePin(kSlot, &type, reinterpret_cast<const u8*>("abc"), 3, out, &len), 0u);
    EXPECT_EQ(type, 2u);
    const std::string tooLong(65, 'p');
    type = 1;
    EXPECT_EQ(GmTokenEncodePin(kSlot, &type, reinterpret_cast<const u8*>(tooLong.data()), 65, out, &len),
              0xE0603004u);

    const u32 index = Open("APP");
    const u8 value[24] = {};
    // The value must be exactly as long as the call expects; one byte short of the 24-byte array
    // is refused.
    EXPECT_EQ(GmTokenCachePinVerifyEx(kSlot, static_cast<u8>(index), 6, value, 23), 0xE0603004u);
    EXPECT_EQ(GmTokenChangePin(kSlot, static_cast<u8>(index), 3, value, 8, value, 8), 0xE0603004u);
}

TEST_F(GmDriver, CachedValuesFollowThePlacement)
{
    const u32 index = Open("APP");
    BlkCachedPinTag value;
    memset(value.data, 0x5A, sizeof value.data);
    ASSERT_EQ(GmTokenCachePinSet(kSlot, static_cast<u8>(index), 1, &value), 0u);
    BlkCachedPinTag got = {};
    // The setter takes no placement, so the value is read back from the one the product
    // configuration names.
    ASSERT_EQ(GmTokenCachePinGet(kSlot, static_cast<u8>(index), 1, profile->pinCacheMode, &got), 0u);
    EXPECT_EQ(memcmp(got.data, value.data, sizeof got.data), 0);
    EXPECT_EQ(GmTokenCachePinGet(kSlot, static_cast<u8>(index), 2, 1, &got), 0xE0603004u);
    EXPECT_EQ(GmTokenCachePinGet(kSlot, static_cast<u8>(index), 1, 3, &got), 0xE060300Du);
    ASSERT_EQ(GmTokenCachePinClr(kSlot, static_cast<u8>(index), 1), 0u);
    // An empty cache is no error: the call succeeds and delivers zeros, replacing the 0x5A bytes
    // of the earlier read.
    ASSERT_EQ(GmTokenCachePinGet(kSlot, static_cast<u8>(index), 1, profile->pinCacheMode, &got), 0u);
    EXPECT_EQ(got.data[0], 0);
}

}  // namespace
