// The provider's hook table and key-use checks against a scripted Slot
// function list: the key-generation mode by container name, the refusal
// while the PIN must be changed, the required members, and the preparation
// of wrapped session keys.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "common/QvCommon.h"
#include "common/QvScopedOverride.h"
#include "skf/SkfFrame.h"
#include "skf/SkfModelHooks.h"
#include "slot/SlotClient.h"
#include "slot/SlotKeys.h"
#include "slot/SlotModelHooks.h"
#include "slot/SlotTokenInfo.h"

namespace {

// What the scripted token answers.
u8 g_paramByte5;
u32 g_paramResult;
char g_cntName[65];
BlkSlotCntHalfTag g_signHalf, g_exchangeHalf;
u32 g_tokenFlags;
u32 g_dataType;
u32 g_cachePinArgs[2];
u32 g_cachePinResult;
u32 g_tokenInfoReads;

u32 FakeInit() { return 0; }
u32 FakeFinal() { return 0; }
u32 FakeGetParamEx(u32, u32 id, u8* out, u32* length, u32)
{
    if (g_paramResult) return g_paramResult;
    // Only parameter 0 is scripted, and only into 512 bytes or more: zeros with byte 5 filled in,
    // the one byte the key-generation cases vary.
    if (id != 0 || !length || *length < 512) return 0xE0603004;
    memset(out, 0, *length);
    out[5] = g_paramByte5;
    return 0;
}
u32 FakeCntGetInfo(u32, BlkSlotCntInfoTag* info)
{
    memset(info, 0, sizeof *info);
    strcpy(info->name, g_cntName);
    info->nameLen = static_cast<u32>(strlen(g_cntName));
    info->sign = g_signHalf;
    info->exchange = g_exchangeHalf;
    return 0;
}
u32 FakeGetTokenInfo(u32, BlkTokenInfoTag* info)
{
    ++g_tokenInfoReads;
    info->flags = g_tokenFlags;
    return 0;
}
u32 FakeHashGetDataType(u32, u32* type)
{
    *type = g_dataType;
    return 0;
}
u32 FakeCachePinVerifyEx(u32 app, u32 flags)
{
    g_cachePinArgs[0] = app;
    g_cachePinArgs[1] = flags;
    return g_cachePinResult;
}

u32 FakeGetList(BlkSlotFunListTag* list)
{
    memset(list->entries, 0, sizeof list->entries);
    // Entry numbers start at 1 and the array at 0, hence the - 1. Entries not scripted here stay
    // null from the memset.
    list->entries[kXEntry_SlotLibInit - 1] = reinterpret_cast<void*>(&FakeInit);
    list->entries[kXEntry_SlotLibFinal - 1] = reinterpret_cast<void*>(&FakeFinal);
    list->entries[kXEntry_SlotGetParamEx - 1] = reinterpret_cast<void*>(&FakeGetParamEx);
    list->entries[kXEntry_SlotCntGetInfo - 1] = reinterpret_cast<void*>(&FakeCntGetInfo);
    list->entries[kXEntry_SlotGetTokenInfo - 1] = reinterpret_cast<void*>(&FakeGetTokenInfo);
    list->entries[kXEntry_SlotHashGetDataType - 1] = reinterpret_cast<void*>(&FakeHashGetDataType);
    list->entries[kXEntry_SlotCachePinVerifyEx - 1] = reinterpret_cast<void*>(&FakeCachePinVerifyEx);
    return 0;
}

// The Slot layer's key-use policy, scripted: the enforcement word and the
// kind it was asked for.
u32 g_enforced, g_policyKind;
extern "C" u32 FakePolicy(u32, u32 kind, u32* need, u32* enforced, u32*)
{
    g_policyKind = kind;
    *need = 1;
    *enforced = g_enforced;
    return 0;
}

class SkfHooks : public ::testing::Test {
protected:
    // The optional lets SetUp place the patch and TearDown take it off before the list is let go;
    // a plain member would patch the table at construction.
    std::optional<ScopedPatch<SlotModelHooksInstall>> slotHooks;
    void SetUp() override
    {
        while (XSlotBoundList()) ASSERT_EQ(XSlotLibFinal(), 0u);
        // Binding is counted, so the loop above drops references until no list is left; then the
        // scripted one is bound.
        ASSERT_EQ(XSlotLibInitFrom(&FakeGetList), 0u);
        // g_enforced, g_dataType and the cached-PIN answer are not reset here, so a test that
        // depends on them has to set them first.
        g_paramByte5 = 0;
        g_paramResult = 0;
        g_cntName[0] = 0;
        g_signHalf = g_exchangeHalf = BlkSlotCntHalfTag{};
        g_tokenFlags = 0;
        g_tokenInfoReads = 0;
        slotHooks.emplace(*SlotModelHooks(), [](BlkSlotModelHooksTag& t) { t.pfnGetKeyUsePolicy = &FakePolicy; });
    }
    void TearDown() override
    {
        slotHooks.reset();
        while (XSlotBoundList()) XSlotLibFinal();
    }
};

TEST_F(SkfHooks, TableOfThisBuild)
{
    const BlkSkfModelHooksTag& t = gs_blkSkfModelHooks;
    // On a 64-bit build the thirteen function pointers looked at below take 104 bytes, and the
    // size field with its padding takes 8. A pointer added to the table changes this number.
    EXPECT_EQ(t.size, 112u);
    EXPECT_NE(t.pfnGetKeyGenMode, nullptr);
    EXPECT_NE(t.pfnCheckSignData, nullptr);
    EXPECT_EQ(t.pfnCheckSignData, t.pfnCheckSignHash) << "one function serves both";
    EXPECT_NE(t.pfnVerifyCachedPin, nullptr);
    EXPECT_NE(t.pfnPrepareWrappedKey, nullptr);
    EXPECT_EQ(t.pfnGetKeyGenMode, &SkfHookGetKeyGenMode);
    EXPECT_EQ(t.pfnCheckSignData, &SkfHookCheckSign);
    EXPECT_EQ(t.pfnVerifyCachedPin, &SkfHookVerifyCachedPin);
    EXPECT_EQ(t.pfnPrepareWrappedKey, &SkfHookPrepareWrappedKey);
    const struct {
        const char* member;
        bool empty;
    } empties[] = {
        {"pfnMapReturnCode", t.pfnMapReturnCode == nullptr},
        {"pfnPrepareSessionKey", t.pfnPrepareSessionKey == nullptr},
        {"pfnCheckPin", t.pfnCheckPin == nullptr},
        {"pfnWaitForDevEvent", t.pfnWaitForDevEvent == nullptr},
        {"pfnGenEccKeyPair", t.pfnGenEccKeyPair == nullptr},
        {"pfnVerifyPin", t.pfnVerifyPin == nullptr},
        {"pfnAppCreate", t.pfnAppCreate == nullptr},
        {"pfnRsaPriKeyEncrypt", t.pfnRsaPriKeyEncrypt == nullptr},
    };
    for (const auto& e : empties) EXPECT_TRUE(e.empty) << e.member;
}

TEST_F(SkfHooks, KeyGenerationModeByContainerName)
{
    struct Case {
        u8 byte5;
        const char* name;
        u32 keyType;  // 1 RSA, 2 SM2
        u32 mode;
    };
    // With byte 5 equal to 1 the name decides: @1 gives mode 5, @2 gives 6 and @3 gives 7,
    // whatever the key type. Otherwise, or without such a prefix, RSA gets 7 and SM2 gets 5. So
    // "@1payroll" for RSA gives 5 when byte 5 is 1, but 7 when it is 0.
    const Case cases[] = {
        {1, "@1payroll", 1, 5}, {1, "@2payroll", 1, 6}, {1, "@3payroll", 2, 7}, {1, "@2", 2, 6},
        {1, "payroll", 1, 7},   {1, "payroll", 2, 5},   {1, "@4", 1, 7},        {1, "@", 2, 5},
        {0, "@1payroll", 1, 7}, {0, "@2payroll", 1, 7}, {0, "@2payroll", 2, 5}, {0, "@3", 2, 5},
        {2, "@2payroll", 1, 7},
    };
    for (const Case& c : cases) {
        g_paramByte5 = c.byte5;
        strcpy(g_cntName, c.name);
        u32 mode = 0;
        ASSERT_EQ(SkfHookGetKeyGenMode(1, 0x101, 0x10101, 2, c.keyType, c.keyType == 1 ? 2048 : 256, &mode), 0u)
            << c.name;
        EXPECT_EQ(mode, c.mode) << "byte 5 = " << int(c.byte5) << ", " << c.name << ", type " << c.keyType;
    }
    // A device parameter that cannot be read counts as byte 5 = 0.
    g_paramResult = 0xE0603001;
    strcpy(g_cntName, "@2payroll");
    u32 mode = 0;
    // The hook still returns 0: a failed read is not passed on, and the RSA default 7 comes out.
    EXPECT_EQ(SkfHookGetKeyGenMode(1, 0x101, 0x10101, 2, 1, 1024, &mode), 0u);
    EXPECT_EQ(mode, 7u);
}

TEST_F(SkfHooks, SigningIsRefusedWhileThePinMustBeChanged)
{
    struct Case {
        u32 enforced;
        u32 tokenFlags;
        u32 dataType;  // 1: the hash object was fed the data
        u32 kind;      // the policy kind asked
        u32 result;
    };
    // A refusal needs both the enforcement word 1 and the PIN-change flag; the word 2 does not
    // count, and the initialized flag makes no difference. A hash object of data type 1 asks the
    // policy for kind 3, one of type 2 for kind 4.
    const Case cases[] = {
        {1, kTokenFlagUserPinToBeChanged, 1, 3, kSkfErrPinMustChange},
        {1, kTokenFlagUserPinToBeChanged | kTokenFlagInitialized, 2, 4, kSkfErrPinMustChange},
        {1, kTokenFlagInitialized, 1, 3, 0},
        {0, kTokenFlagUserPinToBeChanged, 1, 3, 0},
        {2, kTokenFlagUserPinToBeChanged, 2, 4, 0},
    };
    for (const Case& c : cases) {
        g_enforced = c.enforced;
        g_tokenFlags = c.tokenFlags;
        g_dataType = c.dataType;
        g_tokenInfoReads = 0;
        const u32 rc = SkfHookCheckSign(1, 0x101, 0x10101, 2, 0x80000006, 7);
        EXPECT_EQ(rc, c.result) << "enforced " << c.enforced << ", flags " << std::hex << c.tokenFlags;
        EXPECT_EQ(g_policyKind, c.kind);
        EXPECT_EQ(g_tokenInfoReads, c.enforced == 1 ? 1u : 0u) << "the token is asked only when the policy says so";
    }
    // The caller reports the refusal as a plain failure.
    EXPECT_EQ(SkfFinishCall("QvSKF_ECCSignData", kSkfErrPinMustChange, nullptr), SAR_FAIL);

    // Without the Slot layer's policy member nothing is signed.
    ScopedPatch<SlotModelHooksInstall> noPolicy(*SlotModelHooks(),
                                                [](BlkSlotModelHooksTag& t) { t.pfnGetKeyUsePolicy = nullptr; });
    // A missing member ends in an error and not in 0, which would count as leave to use the key.
    // The patch lies over the fixture's own and is undone first, since it ends with the test body.
    EXPECT_EQ(SkfCheckKeyUse(1, 3), 0xE0600003u);
}

TEST_F(SkfHooks, CachedPinIsVerifiedAgainAndTheMemberIsRequired)
{
    g_cachePinResult = 0xE06163C2;
    EXPECT_EQ(SkfCheckPrivKeyUse(1, 0x201, kSkfUseSign), 0xE06163C2u);
    EXPECT_EQ(g_cachePinArgs[0], 0x201u);
    EXPECT_EQ(g_cachePinArgs[1], 1u);
    g_cachePinResult = 0;
    EXPECT_EQ(SkfCheckPrivKeyUse(1, 0x201, kSkfUseDecrypt), 0u);

    // g_cachePinResult is 0 by now, so the refusal can only come from the missing member.
    ScopedPatch<SkfModelHooksInstall> hooks(*SkfModelHooks(),
                                            [](BlkSkfModelHooksTag& t) { t.pfnVerifyCachedPin = nullptr; });
    EXPECT_EQ(SkfCheckPrivKeyUse(1, 0x201, kSkfUseSign), 0xE0600003u);
}

TEST_F(SkfHooks, WrappedKeysArePreparedByTheContainersKeyType)
{
    BlkSKeyDescTag params{};
    // The hook allocates the buffer, and the caller frees it with QvMemFree, which takes the
    // address of the pointer.
    u8* out = nullptr;
    u32 outLen = 0;

    // RSA: the wrapped key as it stands.
    g_exchangeHalf.keyType = 0;
    // keySpec picks the half of the container that is asked, 1 the exchange half and 2 the
    // signature half. The keyType of that half, 0 for RSA and 1 for SM2, then decides how the
    // wrapped key is treated.
    params.keySpec = 1;
    const u8 rsa[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(SkfHookPrepareWrappedKey(1, 0x101, 0x10101, &params, rsa, sizeof rsa, &out, &outLen), 0u);
    ASSERT_EQ(outLen, 5u);
    EXPECT_EQ(memcmp(out, rsa, 5), 0);
    QvMemFree(&out);

    // SM2 signature key: an ECCCIPHERBLOB becomes x || y || hash || cipher.
    g_signHalf.keyType = 1;
    params.keySpec = 2;
    // x and y have 64 bytes each, the hash 32, the cipher length 4 at offset 160, and the cipher
    // starts at 164. 165 counts the first cipher byte already, so 15 more make room for 16.
    u8 blob[165 + 15] = {};
    for (int i = 0; i < 32; ++i) {
        blob[32 + i] = static_cast<u8>(0x10 + i);   // x in the right half of its field
        blob[96 + i] = static_cast<u8>(0x40 + i);   // y
        blob[128 + i] = static_cast<u8>(0x70 + i);  // hash
    }
    const u32 cipherLen = 16;
    memcpy(blob + 160, &cipherLen, 4);
    for (u32 i = 0; i < cipherLen; ++i) blob[164 + i] = static_cast<u8>(0xA0 + i);
    ASSERT_EQ(SkfHookPrepareWrappedKey(1, 0x101, 0x10101, &params, blob, sizeof blob, &out, &outLen), 0u);
    // 32 bytes each of x, y and hash make 96. The empty halves and the length field are dropped,
    // so 180 bytes in become 112 out.
    ASSERT_EQ(outLen, 96u + cipherLen);
    EXPECT_EQ(out[0], 0x10);
    EXPECT_EQ(out[32], 0x40);
    EXPECT_EQ(out[64], 0x70);
    EXPECT_EQ(out[96], 0xA0);
    EXPECT_EQ(out[96 + 15], 0xAF);
    QvMemFree(&out);

    // A cipher length beyond what was handed over is refused, not read.
    const u32 forged = 4096;
    memcpy(blob + 160, &forged, 4);
    // 164 + 4096 goes past the 180 bytes given. A refusal also leaves no buffer to free.
    EXPECT_EQ(SkfHookPrepareWrappedKey(1, 0x101, 0x10101, &params, blob, sizeof blob, &out, &outLen), 0xE0600004u);
    EXPECT_EQ(out, nullptr);
    // 100 bytes end before the length field at 160, so the size has to be checked before that
    // field is read.
    EXPECT_EQ(SkfHookPrepareWrappedKey(1, 0x101, 0x10101, &params, blob, 100, &out, &outLen), 0xE0600004u);
}

}  // namespace
