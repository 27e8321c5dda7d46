// Driver registration and the routines the drivers share.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/LinuxGlobalApi.h"
#include "common/QvErrors.h"
#include "crypto/QvAsymKey.h"
#include "drivers/gm/GmToken.h"
#include "slot/TokenDrvReg.h"

namespace {

// Covers the path from a token type to its driver's function table, then the helpers for cache
// names, time stamps and public keys. Fillers and a product profile are swapped in through
// process-wide overrides, so a test that sets one also holds an Overrides object to undo it.
// Buffers are mostly pre-filled with a pattern, which makes it visible which bytes a call wrote
// and which it left.
constexpr u32 kBadArg = 0xE0603004;

u32 FillMarked(BlkTokenFunListTag* list)
{
    // Marks every slot with its own number, so a test can tell which came through.
    for (u32 n = 0; n < QV_TOKEN_FUNLIST_SLOTS; ++n) {
        // A table is an 8-byte header, size then version, followed by 8-byte slots, so slot n
        // starts at 8 + 8 * n. Slot 2, for example, is at byte 24 and holds 0x1002.
        const u64 mark = 0x1000 + n;
        memcpy(reinterpret_cast<u8*>(list) + 8 + 8 * n, &mark, 8);
    }
    return 0;
}
// The code differs from those the registry itself gives in these tests, so seeing it proves the
// filler's result was passed on.
u32 FillFailing(BlkTokenFunListTag*) { return 0xE0603055; }

// Copies the word out because the tests also pass plain byte buffers, which need not be aligned
// for a u64.
u64 SlotWord(const void* table, u32 n)
{
    u64 v;
    memcpy(&v, static_cast<const u8*>(table) + 8 + 8 * n, 8);
    return v;
}

// Clearing in the destructor matters because a failed ASSERT returns from the test early; without
// it the override would leak into later tests.
struct Overrides {
    ~Overrides() { TokenDrvRegClearTestOverrides(); }
};

TEST(TokenDrvReg, TableOfThisBuild)
{
    EXPECT_EQ(g_blkTokenDrvReg.size, 0x28u);
    EXPECT_NE(g_blkTokenDrvReg.GetProductConfig, nullptr);
    EXPECT_EQ(g_blkTokenDrvReg.GetFatTokenFunList, nullptr) << "no FAT driver in this build";
    EXPECT_EQ(g_blkTokenDrvReg.GetGmTokenFunList, &GmTokenGetFunctionList);
    EXPECT_EQ(g_blkTokenDrvReg.reserved, nullptr);
    const BlkProductCfgTag* p = nullptr;
    ASSERT_EQ(TokenDrvGetProductConfig(&p), 0u);
    EXPECT_NE(p, nullptr);
}

TEST(TokenDrvReg, RefusedTablesAndTypes)
{
    Overrides o;
    TokenDrvRegSetTestFiller(QV_TOKEN_TYPE_GM, FillMarked);
    BlkTokenFunListTag t;
    memset(&t, 0, sizeof t);
    // The size field is an input here: it tells the call how many bytes the caller's table has.
    t.u4Size = 1024;
    EXPECT_EQ(TokenGetFunctionList(QV_TOKEN_TYPE_GM, nullptr), kBadArg);
    // Sixteen bytes are the header and one slot, so 15 cannot hold even the first entry.
    t.u4Size = 15;
    EXPECT_EQ(TokenGetFunctionList(QV_TOKEN_TYPE_GM, &t), kBadArg) << "a table below 16 bytes";
    t.u4Size = 1024;
    // Types 3 and 0 are unknown and count as bad arguments, while FAT below is a known type that
    // merely has no driver and gets a different code.
    EXPECT_EQ(TokenGetFunctionList(3, &t), kBadArg);
    EXPECT_EQ(TokenGetFunctionList(0, &t), kBadArg);
    EXPECT_EQ(TokenGetFunctionList(QV_TOKEN_TYPE_FAT, &t), QV_ERR_INVALID_DATA) << "no driver for FAT tokens";
    TokenDrvRegSetTestFiller(QV_TOKEN_TYPE_GM, FillFailing);
    EXPECT_EQ(TokenGetFunctionList(QV_TOKEN_TYPE_GM, &t), 0xE0603055u) << "the filler's own error";
    // A null filler takes the driver away; it does not bring the built-in one back, which is the
    // job of clearing the overrides.
    TokenDrvRegSetTestFiller(QV_TOKEN_TYPE_GM, nullptr);
    EXPECT_EQ(TokenGetFunctionList(QV_TOKEN_TYPE_GM, &t), QV_ERR_INVALID_DATA) << "a type made driverless";
}

TEST(TokenDrvReg, CopyBackBySize)
{
    Overrides o;
    TokenDrvRegSetTestFiller(QV_TOKEN_TYPE_GM, FillMarked);

    // A 16-byte table: its own size and version stay, the first slot is filled.
    u8 small[32];
    memset(small, 0xEE, sizeof small);
    const u32 size16 = 16, version = 0x00000102;
    memcpy(small, &size16, 4);
    memcpy(small + 4, &version, 4);
    ASSERT_EQ(TokenGetFunctionList(QV_TOKEN_TYPE_GM, reinterpret_cast<BlkTokenFunListTag*>(small)), 0u);
    u32 w;
    memcpy(&w, small, 4);
    EXPECT_EQ(w, 16u);
    memcpy(&w, small + 4, 4);
    EXPECT_EQ(w, version);
    EXPECT_EQ(SlotWord(small, 0), 0x1000u);
    EXPECT_EQ(small[16], 0xEE) << "nothing written past the declared size";

    // A table larger than 1024 bytes: the tail is zeroed, the header is the full one's.
    u8 big[2048];
    memset(big, 0xEE, sizeof big);
    // Only the size is set, so the version bytes are still 0xEE and the version check below proves
    // that the call wrote the header.
    const u32 size2048 = 2048;
    memcpy(big, &size2048, 4);
    ASSERT_EQ(TokenGetFunctionList(QV_TOKEN_TYPE_GM, reinterpret_cast<BlkTokenFunListTag*>(big)), 0u);
    memcpy(&w, big, 4);
    EXPECT_EQ(w, 1024u);
    memcpy(&w, big + 4, 4);
    EXPECT_EQ(w, QV_TOKEN_FUNLIST_VERSION);
    // Slot 126 starts at 8 + 8 * 126 = 1016 and so fills the last eight bytes before the zeroed
    // tail.
    EXPECT_EQ(SlotWord(big, 126), 0x1000u + 126);
    for (u32 i = 1024; i < sizeof big; ++i) ASSERT_EQ(big[i], 0) << i;
}

TEST(TokenDrvReg, ProductProfileThroughTheTable)
{
    Overrides o;
    // Static, because a lambda used as a plain function pointer cannot capture, and because the
    // pointer it hands out must outlive the call.
    static BlkProductCfgTag custom;
    custom.customerTag = 0x11223344;
    TokenDrvRegSetTestProductConfig([](const BlkProductCfgTag** out) -> u32 {
        *out = &custom;
        return 0;
    });
    const BlkProductCfgTag* p = nullptr;
    ASSERT_EQ(TokenDrvGetProductConfig(&p), 0u);
    EXPECT_EQ(p->customerTag, 0x11223344u);
    TokenDrvRegClearTestOverrides();
    ASSERT_EQ(TokenDrvGetProductConfig(&p), 0u);
    EXPECT_EQ(p->customerTag, 0x00584B54u) << "the built-in profile is back";
}

TEST(TokenCache, Names)
{
    char name[64];
    const u8 id[] = {0x01, 0xAB};
    // The name is a 12-character prefix and two hex digits for each id byte, here 12 + 4 = 16
    // characters.
    ASSERT_EQ(TokenCacheMakeName(QV_TOKEN_TYPE_GM, id, 2, name, sizeof name), 0u);
    EXPECT_STREQ(name, "GMTOKEN_630_01AB");
    ASSERT_EQ(TokenCacheMakeName(QV_TOKEN_TYPE_FAT, id, 2, name, sizeof name), 0u);
    EXPECT_STREQ(name, "FATTOKEN_630_01AB");
    EXPECT_EQ(TokenCacheMakeName(3, id, 2, name, sizeof name), QV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(TokenCacheMakeName(QV_TOKEN_TYPE_GM, id, 0, name, sizeof name), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(TokenCacheMakeName(QV_TOKEN_TYPE_GM, nullptr, 2, name, sizeof name), QV_ERR_INVALID_PARAM);

    // The longest id fills the name; one byte more is refused, not overrun.
    u8 longId[256];
    memset(longId, 0x5A, sizeof longId);
    char big[600];
    ASSERT_EQ(TokenCacheMakeName(QV_TOKEN_TYPE_GM, longId, 255, big, sizeof big), 0u);
    EXPECT_EQ(strlen(big), 12u + 510u);
    // A 256-byte id would need 12 + 512 + 1 = 525 bytes, which fits in the 600, so the refusal
    // comes from the id's length and not from the buffer.
    EXPECT_EQ(TokenCacheMakeName(QV_TOKEN_TYPE_GM, longId, 256, big, sizeof big), QV_ERR_INVALID_PARAM);

    // A name is never cut: two tokens would share it.
    char tiny[16];
    // The 16 characters leave no room for the terminating zero; the 17-byte buffer below is the
    // smallest that works.
    EXPECT_EQ(TokenCacheMakeName(QV_TOKEN_TYPE_GM, id, 2, tiny, sizeof tiny), QV_ERR_BUFFER_TOO_SMALL);
    char exact[17];
    EXPECT_EQ(TokenCacheMakeName(QV_TOKEN_TYPE_GM, id, 2, exact, sizeof exact), 0u);
    EXPECT_STREQ(exact, "GMTOKEN_630_01AB");
}

// Runs ask(now) with the clock read just before, again until the clock
// moved at most 50 ms meanwhile: answers about stamps a few hundred
// milliseconds from the 800 ms window then hold on a busy machine.
template <class Ask>
auto Promptly(Ask ask)
{
    for (;;) {
        const u64 now = QvOsGetTickCount64();
        const auto answer = ask(now);
        if (QvOsGetTickCount64() - now <= 50) return answer;
    }
}

TEST(TokenCache, FreshnessAndStamps)
{
    auto freshAt = [](i64 offset) { return Promptly([&](u64 now) { return TokenCacheIsFresh(now + offset); }); };
    // With at most 50 ms of drift this stamp is no more than 750 ms old when judged, still inside
    // the window. The one at -801 is outside from the start and can only get older.
    EXPECT_TRUE(freshAt(-700));
    EXPECT_FALSE(freshAt(-801)) << "801 ms old";
    EXPECT_TRUE(freshAt(5)) << "5 ms ahead";
    EXPECT_FALSE(freshAt(60000)) << "a stamp far ahead of the clock is no holder";
    EXPECT_FALSE(TokenCacheIsFresh(~0ull)) << "never stamped";
    EXPECT_FALSE(TokenCacheIsFresh(0));
    EXPECT_TRUE(freshAt(0));

    const u64 now = QvOsGetTickCount64();
    u64 t = 0, pid = 0;
    TokenCacheStamp(&t, &pid);
    EXPECT_EQ(pid, static_cast<u64>(GetCurrentProcessId()));
    EXPECT_GE(t, now);
    // The 400 ms lead shrinks to no less than 350 during the call, so the stamp is still ahead
    // when it is examined.
    const bool kept = Promptly([&](u64 at) {
        u64 ahead = at + 400;
        TokenCacheStamp(&ahead, &pid);
        return ahead == at + 400;
    });
    EXPECT_TRUE(kept) << "a stamp a little ahead of now stays";
    // The 100000 ms lead is far beyond the 1000 ms allowed in the check, so a kept stamp cannot
    // pass for a replaced one.
    u64 far = QvOsGetTickCount64() + 100000;
    TokenCacheStamp(&far, &pid);
    EXPECT_LT(far, QvOsGetTickCount64() + 1000) << "a stamp far ahead is replaced by now";
    u64 never = ~0ull;
    TokenCacheStamp(&never, &pid);
    EXPECT_NE(never, ~0ull) << "an all-ones stamp is replaced by now";
}

TEST(TokenPubKey, ConversionsKeepThePublicPartsInPlace)
{
    struct Case {
        u32 type, len;
    } cases[] = {{1, 256}, {2, 32}, {0x101, 48}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        BlkTokenPubKeyTag src;
        memset(&src, 0, sizeof src);
        src.keyType = c.type;
        src.keyLen = c.len;
        // Neighbouring bytes differ (1, 8, 15 and so on), so a part copied a few bytes out of
        // place fails the comparison.
        for (u32 i = 0; i < sizeof src.raw; ++i) src.raw[i] = static_cast<u8>(i * 7 + 1);

        BlkAsymKeyTag key;
        // The 0xCC fill makes the zero checks below meaningful: a private part reads as zero only
        // if the conversion cleared it.
        memset(&key, 0xCC, sizeof key);
        TokenPubKeyToAsymKey(&src, &key);
        EXPECT_EQ(key.keyType, c.type);
        EXPECT_EQ(key.keyLen, c.len);
        BlkTokenPubKeyTag copy;
        memset(&copy, 0xCC, sizeof copy);
        TokenPubKeyCopy(&src, &copy);
        EXPECT_EQ(copy.keyType, c.type);

        if (c.type == 1) {
            EXPECT_EQ(key.rsa.exponentLen, src.rsa.exponentLen);
            EXPECT_EQ(memcmp(key.rsa.exponent, src.rsa.exponent, 512), 0);
            EXPECT_EQ(memcmp(key.rsa.modulus, src.rsa.modulus, 512), 0);
            EXPECT_EQ(key.rsa.privateExponent[0], 0) << "no private part";
            EXPECT_EQ(memcmp(copy.raw, src.raw, sizeof src.raw), 0);
        } else if (c.type == 2) {
            EXPECT_EQ(memcmp(key.sm2.x, src.sm2.x, 32), 0);
            EXPECT_EQ(memcmp(key.sm2.y, src.sm2.y, 32), 0);
            for (u8 b : key.sm2.d) ASSERT_EQ(b, 0);
            EXPECT_EQ(memcmp(copy.raw, src.raw, 64), 0);
            EXPECT_EQ(copy.raw[64], 0) << "the rest of an SM2 record is zero";
        } else {
            // The whole 256-byte fields are compared although keyLen is 48, so the parts must be
            // copied by field size and not by key length.
            EXPECT_EQ(memcmp(key.ecc.x, src.ecc.x, 256), 0);
            EXPECT_EQ(memcmp(key.ecc.y, src.ecc.y, 256), 0);
            EXPECT_EQ(key.ecc.d[0], 0);
            EXPECT_EQ(memcmp(copy.raw, src.raw, 512), 0);
            EXPECT_EQ(copy.raw[512], 0);
        }
    }
}

}  // namespace
