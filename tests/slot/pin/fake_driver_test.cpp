// The Slot functions of PINs, cached PINs and device services over a
// scripted driver: what they hand the driver, what they keep, and what they
// copy back to their callers.  A private vtoken provides the device slot; the
// driver behind it is the script below.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/vtoken_fixture.h"
#include "slot/QvDevPolicy.h"
#include "slot/QvDevSlot.h"
#include "slot/QvPinProtect.h"
#include "slot/SlotClient.h"
#include "slot/SlotCtx.h"
#include "slot/SlotDevice.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"

namespace {

// Runs the Slot PIN, cached PIN and device service calls over a scripted driver and checks both
// ends of each call. Fill hands the library the callbacks; they take their variable answers from
// the global g and record there what they were given. The fixture resets g, registers Fill and
// then starts the library, which reaches the token through Open. A test then adjusts g where
// needed, calls a Slot function and compares its result and output with what g holds. Anything
// Open reads from g has to be set before the library starts.
constexpr u32 kParam = 0xE0603004;
constexpr u32 kSmall = 0xE0600005;
constexpr u32 kNoCachedPin = 0xE060300D;

// ---- the scripted driver ----------------------------------------------------------------
struct Script {
    u32 verifyMode = 0;  // PIN-entry mode the policy reports for verification
    // VerifyPin records the attempt before returning this, so a refused PIN still shows up in
    // verified.
    u32 verifyResult = 0;
    // GetPinInfo reports this as the tries left; 0 plays a blocked PIN.
    u32 remaining = 3;
    std::vector<std::pair<u32, std::vector<u8>>> verified;  // type, value
    // The key holds the application index, 3 for the fixture's handle, not the whole handle.
    std::map<std::pair<u32, u32>, BlkCachedPinTag> cache;   // (app, type)
    std::vector<std::pair<u32, u32>> cleared;               // (app, type)
    std::vector<u8> devAuthKey;
    u32 resets = 0;
} g;

const u32 kCharSets[5] = {1, 2, 3, 4, 5};
const u32 kLangIds[3] = {1033, 2052, 1028};

u32 Open(u32 slot, BlkTokenHeaderTag* header, BlkTokenDevInfoTag* info)
{
    *header = {16, QV_TOKEN_TYPE_GM, 0, slot};
    memset(info, 0, sizeof *info);
    memcpy(info->chipSerial, "CHIP-0001", 9);
    info->chipSerialLen = 9;
    memcpy(info->cfcaId, "CFCA", 4);
    info->cfcaIdLen = 4;
    BlkDevPolicyTag policy;
    memset(&policy, 0, sizeof policy);
    // The mode goes into the slot's policy at each open, so a later change of g.verifyMode counts
    // only once the token is opened again.
    policy.pinEntryModes[1] = g.verifyMode;
    return QvDevSetAttr(slot, QV_ATTR_POLICY, &policy, sizeof policy);
}
u32 Quiet(u32) { return 0; }
u32 Close(u32, u32) { return 0; }
u32 GetEvent(u32, u32, u32* bits)
{
    if (bits) *bits = 0;
    return 0;
}
u32 SetEvent(u32, u32) { return 0; }
// Copies all five entries without looking at the room in *count, so the caller has to bring at
// least 20 bytes. The short-buffer refusal a test sees is therefore made by the Slot function, not
// here.
u32 CharSets(u32, u32* list, u32* count)
{
    memcpy(list, kCharSets, sizeof kCharSets);
    *count = 5;
    return 0;
}
u32 LangIds(u32, u32* list, u32* count)
{
    memcpy(list, kLangIds, sizeof kLangIds);
    *count = 3;
    return 0;
}
// Passes the PIN bytes through unchanged, so tests can compare plain text, but rewrites the type
// in place: 17 becomes 1 and 18 becomes 2. *outLen is the room on entry and the length on return;
// it keeps its value when the PIN does not fit.
u32 EncodePin(u32, u32* type, const u8* pin, u32 len, u8* out, u32* outLen)
{
    if (*type == 17) *type = 1;
    if (*type == 18) *type = 2;
    if (len > *outLen) return kSmall;
    // An empty PIN may come with a null pointer, which memcpy must not be given.
    if (len) memcpy(out, pin, len);
    *outLen = len;
    return 0;
}
u32 VerifyPin(u32, u8, u32 type, const u8* value, u32 len)
{
    g.verified.emplace_back(type, std::vector<u8>(value, value + len));
    return g.verifyResult;
}
u32 CachePinSet(u32, u8 app, u32 type, const BlkCachedPinTag* value)
{
    // Kept exactly as handed over, so a test can search the record for clear text or damage it in
    // place.
    g.cache[{app, type}] = *value;
    return 0;
}
u32 CachePinGet(u32, u8 app, u32 type, u32, BlkCachedPinTag* out)
{
    auto it = g.cache.find({app, type});
    // A record's deadline and length are not looked at here, so refusing an expired or damaged one
    // is up to the Slot code.
    if (it == g.cache.end()) return kNoCachedPin;
    *out = it->second;
    return 0;
}
u32 CachePinClr(u32, u8 app, u32 type)
{
    // Logged even when nothing is cached, so a test can count the clears of an empty cache.
    g.cleared.emplace_back(app, type);
    g.cache.erase({app, type});
    return 0;
}
u32 GetPinInfo(u32, u8, u32, u32* maxTries, u32* remaining, u32* isDefault)
{
    if (maxTries) *maxTries = 6;
    if (remaining) *remaining = g.remaining;
    if (isDefault) *isDefault = 0;
    return 0;
}
u32 GetTokenInfo(u32, BlkTokenInfoTag* info)
{
    info->verifyMethod = 0;
    return 0;
}
u32 ChangeDevAuthKey(u32, const u8* key, u32 len, u32)
{
    g.devAuthKey.assign(key, key + len);
    return 0;
}
u32 Reset(u32, u8* atr, u32* len)
{
    // Counted before the size check, so a reset whose answer does not fit counts too.
    ++g.resets;
    const u8 answer[20] = {0x3B, 0x12};
    // *len is left alone on a short buffer, so the 20 that a caller with 8 bytes gets back has to
    // come from the Slot function.
    if (*len < sizeof answer) return kSmall;
    memcpy(atr, answer, sizeof answer);
    *len = sizeof answer;
    return 0;
}
u32 GetMediaId(u32, u8* out, u32* len)
{
    const std::string id(40, 'M');
    if (*len < id.size()) return kSmall;
    memcpy(out, id.data(), id.size());
    *len = static_cast<u32>(id.size());
    return 0;
}

u32 Fill(BlkTokenFunListTag* t)
{
    t->Open = Open;
    t->Close = Close;
    t->Release = Quiet;
    t->GetEvent = GetEvent;
    t->SetEvent = SetEvent;
    t->HandleEvent = SetEvent;
    t->GetCharSetList = CharSets;
    t->GetLangIdList = LangIds;
    t->EncodePin = EncodePin;
    t->VerifyPin = VerifyPin;
    t->CachePinSet = CachePinSet;
    t->CachePinGet = CachePinGet;
    t->CachePinClr = CachePinClr;
    t->GetPinInfo = GetPinInfo;
    t->GetTokenInfo = GetTokenInfo;
    t->ChangeDevAuthKey = ChangeDevAuthKey;
    t->Reset = Reset;
    t->GetMediaId = GetMediaId;
    return 0;
}

class ScriptedSlot : public testing::Test {
protected:
    void SetUp() override
    {
        g = Script();
        vt.Insert("hid");
        TokenDrvRegSetTestFiller(QV_TOKEN_TYPE_GM, Fill);
        ASSERT_EQ(XSlotLibInit(), 0u);
        // The slot may show up some time after the library has started: the list is asked up to 50
        // times with 100 ms between, about 5 seconds in all.
        for (int i = 0; i < 50 && slot == 0; ++i) {
            u32 ids[32], count = 0;
            if (XSlotList(1u, ids, &count) == 0 && count) slot = ids[0];
            else usleep(100000);
        }
        ASSERT_NE(slot, 0u);
        // The handle has the slot in its low byte and application index 3 above it: slot 1 gives
        // 0x301. The callbacks get the 3 as their app argument.
        app = slot | (3u << 8);
    }
    void TearDown() override
    {
        XSlotLibFinal();
        TokenDrvRegClearTestOverrides();
    }

    // Decrypts the cached record for this slot and returns the PIN. A missing or undecryptable
    // record comes back as a marker text, so a failed comparison shows which of the two happened.
    std::string CachedPlain(u32 appIndex, u32 type)
    {
        auto it = g.cache.find({appIndex, type});
        if (it == g.cache.end()) return "<none>";
        BlkCachedPinRecTag rec;
        memcpy(&rec, it->second.data, sizeof rec);
        u8 out[kProtectedPinMax];
        u32 len = sizeof out;
        if (P11PinProtectDecrypt(slot, rec.value, rec.length, out, &len)) return "<undecryptable>";
        return std::string(reinterpret_cast<char*>(out), len);
    }

    vtokentest::Vtoken vt;
    u32 slot = 0;
    u32 app = 0;
};

// ---- device services ------------------------------------------------------------------

TEST_F(ScriptedSlot, ListsCopyNoMoreThanTheCallerHolds)
{
    using ListFn = u32 (*)(u32, u32*, u32*);
    const struct {
        ListFn fn;
        const u32* expected;
        u32 n;
    } cases[] = {{SlotGetCharSetList, kCharSets, 5}, {SlotGetLangIdList, kLangIds, 3}};
    for (const auto& c : cases) {
        u32 list[8];
        memset(list, 0xEE, sizeof list);
        // One entry short: the call is refused, yet the count comes back as the number needed, 5
        // or 3.
        u32 count = c.n - 1;
        EXPECT_EQ(c.fn(slot, list, &count), kSmall);
        EXPECT_EQ(count, c.n);
        EXPECT_EQ(list[0], 0xEEEEEEEEu) << "nothing written on a short buffer";
        // A null list makes the call a size query, which succeeds although the count says there is
        // no room.
        count = 0;
        EXPECT_EQ(c.fn(slot, nullptr, &count), 0u);
        EXPECT_EQ(count, c.n);
        count = 8;
        ASSERT_EQ(c.fn(slot, list, &count), 0u);
        ASSERT_EQ(count, c.n);
        EXPECT_EQ(memcmp(list, c.expected, c.n * 4), 0);
        EXPECT_EQ(c.fn(slot, list, nullptr), kParam);
    }
}

// The first two values are what Open put into the device info, the third is the 40 bytes of
// GetMediaId. All of them keep one contract: a short buffer is refused untouched with the needed
// length, and a null buffer asks for the length.
TEST_F(ScriptedSlot, IdentifiersKeptFromAttachFollowTheSizeQuery)
{
    using IdFn = u32 (*)(u32, u8*, u32*);
    const struct {
        IdFn fn;
        std::string expected;
    } cases[] = {{SlotGetCfcaId, "CFCA"}, {SlotGetChipSn, "CHIP-0001"}, {SlotGetMediaId, std::string(40, 'M')}};
    for (const auto& c : cases) {
        u8 buf[64];
        memset(buf, 0xEE, sizeof buf);
        u32 len = 2;
        EXPECT_EQ(c.fn(slot, buf, &len), kSmall);
        EXPECT_EQ(len, c.expected.size());
        EXPECT_EQ(buf[0], 0xEE);
        len = 0;
        EXPECT_EQ(c.fn(slot, nullptr, &len), 0u);
        EXPECT_EQ(len, c.expected.size());
        len = sizeof buf;
        ASSERT_EQ(c.fn(slot, buf, &len), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), c.expected);
    }
}

TEST_F(ScriptedSlot, ResetRefusesMissingLengthBeforeResetting)
{
    // A reset acts on the card, so the missing length has to be noticed before the driver is
    // called; the counter staying at 0 shows that.
    EXPECT_EQ(SlotReset(slot, nullptr, nullptr), kParam);
    EXPECT_EQ(g.resets, 0u);
    u8 atr[8];
    u32 len = sizeof atr;
    EXPECT_EQ(SlotReset(slot, atr, &len), kSmall);
    EXPECT_EQ(len, 20u);
    len = 0;
    EXPECT_EQ(SlotReset(slot, nullptr, &len), 0u);
    EXPECT_EQ(len, 20u);
}

// ---- PINs -------------------------------------------------------------------------------

TEST_F(ScriptedSlot, VerifiedUserPinIsCachedProtected)
{
    ASSERT_EQ(SlotVerifyPin(app, 1, reinterpret_cast<const u8*>("24681357"), 8), 0u);
    ASSERT_EQ(g.verified.size(), 1u);
    EXPECT_EQ(g.verified[0].first, 1u);
    ASSERT_EQ(g.cache.count({3, 1}), 1u);
    BlkCachedPinRecTag rec;
    memcpy(&rec, g.cache[{3, 1}].data, sizeof rec);
    EXPECT_EQ(rec.deadline, 0u) << "the built-in lifetime never expires";
    EXPECT_EQ(memmem(rec.value, sizeof rec.value, "24681357", 8), nullptr) << "never kept in clear";
    EXPECT_EQ(CachedPlain(3, 1), "24681357");

    // An already encoded PIN (type 17) is verified and cached as type 1.
    ASSERT_EQ(SlotVerifyPin(app, 17, reinterpret_cast<const u8*>("13572468"), 8), 0u);
    // EncodePin turned 17 into 1 in place, and the changed type is the one used for both the
    // verification and the cache key.
    EXPECT_EQ(g.verified[1].first, 1u);
    EXPECT_EQ(CachedPlain(3, 1), "13572468");
}

// A good PIN is cached first so that there is something to lose. The refusal must drop both
// cacheable types, 1 and 6, and hand the driver's code back unchanged.
TEST_F(ScriptedSlot, RefusedPinClearsTheCacheAndCarriesTheTries)
{
    ASSERT_EQ(SlotVerifyPin(app, 1, reinterpret_cast<const u8*>("24681357"), 8), 0u);
    g.verifyResult = 0xE06163C2;
    EXPECT_EQ(SlotVerifyPin(app, 1, reinterpret_cast<const u8*>("00000000"), 8), 0xE06163C2u);
    EXPECT_EQ(g.cache.count({3, 1}), 0u);
    using Cleared = std::vector<std::pair<u32, u32>>;
    const Cleared both = {{3, 1}, {3, 6}};
    // Earlier steps may have cleared entries too, so just the last two are compared; this check
    // keeps end() - 2 inside the vector.
    ASSERT_GE(g.cleared.size(), 2u);
    EXPECT_EQ(Cleared(g.cleared.end() - 2, g.cleared.end()), both);
}

// With entry mode 0, a null PIN of length 0 succeeds without a verification and clears types 1 and
// 6, although nothing was cached.
TEST_F(ScriptedSlot, EmptyPinLogsOutWithoutTheCard)
{
    EXPECT_EQ(SlotVerifyPin(app, 1, nullptr, 0), 0u);
    EXPECT_TRUE(g.verified.empty());
    EXPECT_EQ(g.cleared.size(), 2u);
}

TEST_F(ScriptedSlot, TokenCollectedPinGoesToTheDriverWithoutOne)
{
    // The token collects the PIN itself (entry mode 5): no PIN is needed.
    XSlotLibFinal();
    // Set between stop and start, because Open copies the mode into the policy.
    g.verifyMode = kPinEntryByToken;
    ASSERT_EQ(XSlotLibInit(), 0u);
    u32 ids[32], count = 0;
    ASSERT_EQ(XSlotList(1u, ids, &count), 0u);
    // The handle from SetUp is used again, so the slot has to come back under the same number.
    EXPECT_EQ(SlotVerifyPin(app, 1, nullptr, 0), 0u);
    ASSERT_EQ(g.verified.size(), 1u);
    EXPECT_TRUE(g.verified[0].second.empty());
}

TEST_F(ScriptedSlot, DeviceKeyLengthIsBounded)
{
    const std::string key(37, 'k');
    EXPECT_EQ(SlotChangePin(slot, 4, nullptr, 0, reinterpret_cast<const u8*>(key.data()), 37), kParam);
    EXPECT_TRUE(g.devAuthKey.empty());
    // The key length of 36 is acceptable here; the old value is what gets the call refused, since
    // type 4 takes none.
    EXPECT_EQ(SlotChangePin(slot, 4, reinterpret_cast<const u8*>("x"), 1, reinterpret_cast<const u8*>(key.data()), 36),
              kParam);
    ASSERT_EQ(SlotChangePin(slot, 4, nullptr, 0, reinterpret_cast<const u8*>(key.data()), 36), 0u);
    EXPECT_EQ(g.devAuthKey.size(), 36u);
}

// ---- cached PINs -----------------------------------------------------------------------

TEST_F(ScriptedSlot, CachedPinVerifiesAgainAndExpires)
{
    ASSERT_EQ(SlotCachePinSet(app, reinterpret_cast<const u8*>("24681357"), 8), 0u);
    ASSERT_EQ(SlotCachePinVerifyEx(app, 0), 0u);
    // Storing the PIN did not verify it: the one attempt comes from SlotCachePinVerifyEx, with the
    // decrypted PIN.
    ASSERT_EQ(g.verified.size(), 1u);
    EXPECT_EQ(std::string(g.verified[0].second.begin(), g.verified[0].second.end()), "24681357");

    // A record whose deadline has passed stays but is never used.
    BlkCachedPinRecTag rec;
    memcpy(&rec, g.cache[{3, 1}].data, sizeof rec);
    // 0 would mean no expiry, so 1 is the smallest deadline that can have passed.
    rec.deadline = 1;
    memcpy(g.cache[{3, 1}].data, &rec, sizeof rec);
    EXPECT_EQ(SlotCachePinVerifyEx(app, 0), kNoCachedPin);
    EXPECT_EQ(g.verified.size(), 1u);
    EXPECT_EQ(g.cache.count({3, 1}), 1u);

    // A damaged record (length beyond its field) is not decrypted.
    rec.deadline = 0;
    // The deadline is back at 0, so the length alone can cause the refusal.
    rec.length = 200;
    memcpy(g.cache[{3, 1}].data, &rec, sizeof rec);
    EXPECT_EQ(SlotCachePinVerifyEx(app, 0), kNoCachedPin);
}

// With no tries left the cached PIN is dropped without being sent to the driver, unlike an expired
// record, which stays in the cache.
TEST_F(ScriptedSlot, CachedPinOfABlockedPinIsRemoved)
{
    ASSERT_EQ(SlotCachePinSet(app, reinterpret_cast<const u8*>("24681357"), 8), 0u);
    g.remaining = 0;
    EXPECT_EQ(SlotCachePinVerifyEx(app, 0), kNoCachedPin);
    EXPECT_TRUE(g.verified.empty());
    EXPECT_EQ(g.cache.count({3, 1}), 0u);
}

TEST_F(ScriptedSlot, OnlyUserAndFingerprintValuesAreCached)
{
    BlkSlotCtxTag* ctx = nullptr;
    ASSERT_EQ(SlotCtxAcquire(slot, &ctx), 0u);
    // Type 18 is refused as well: the encoded form is not mapped to a plain type on this path.
    for (u32 type : {0u, 2u, 3u, 4u, 5u, 7u, 18u, 19u})
        EXPECT_EQ(SlotCtxCachePin(ctx, 3, type, reinterpret_cast<const u8*>("1234"), 4), kParam) << type;
    EXPECT_EQ(SlotCtxCachePin(ctx, 3, 6, reinterpret_cast<const u8*>("finger"), 6), 0u);
    SlotCtxRelease(ctx);
    EXPECT_EQ(CachedPlain(3, 6), "finger");
}

}  // namespace
