// The parts of the file, object, session-key and fingerprint Slot functions
// that need no token: handle packing, algorithm and export checks, SM2
// ciphertext order, the finger-list record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/QvAsymKey.h"
#include "crypto/QvSymm.h"
#include "slot/SlotFp.h"
#include "slot/SlotObject.h"
#include "slot/SlotKeys.h"
#include "slot/SlotSKey.h"

namespace {

constexpr u32 kParam = 0xE0603004;
constexpr u32 kSmall = 0xE0600005;

TEST(SlotObjectHandle, MadeHandlesParseBackToTheirParts)
{
    // A handle is 0x9 in the top four bits, the application in the next eight and the id in the
    // low twenty. For application 0x7F and id 0x12345: 0x90000000 + 0x07F00000 + 0x12345 =
    // 0x97F12345.
    struct Case {
        u32 app, id, handle;
    } cases[] = {
        {2, 5, 0x90200005},
        {0, 0, 0x90000000},
        {0xFF, 0xFFFFF, 0x9FFFFFFF},
        {0x7F, 0x12345, 0x97F12345},
    };
    for (const auto& c : cases) {
        u32 h = 0;
        ASSERT_EQ(0u, SlotObjectHandleMake(c.app, kSlotObjectHandleKind, c.id, &h));
        EXPECT_EQ(c.handle, h);
        u32 kind = 0, id = 0, app = 0;
        // The slot is not stored in the handle; it comes from the first argument and is joined
        // with the application, so application 0x7F in slot 3 gives 0x7F03.
        ASSERT_EQ(0u, SlotObjectHandleParse(3, h, &kind, &id, &app));
        EXPECT_EQ(kSlotObjectHandleKind, kind);
        EXPECT_EQ(c.id, id) << std::hex << h;
        EXPECT_EQ((c.app << 8) | 3, app);
    }
}

TEST(SlotObjectHandle, MakeRefusesOtherKindsAndIdsThatReachTheApplicationBits)
{
    u32 h = 0x1234;
    EXPECT_EQ(kParam, SlotObjectHandleMake(1, 0, 5, &h));
    EXPECT_EQ(kParam, SlotObjectHandleMake(1, 0x80000002, 5, &h));
    // Bit 20 is the lowest application bit, so an id of 0x100000 would change the application;
    // 0xFFFFF is the largest that fits.
    EXPECT_EQ(kParam, SlotObjectHandleMake(1, kSlotObjectHandleKind, 0x100000, &h));
    EXPECT_EQ(kParam, SlotObjectHandleMake(1, kSlotObjectHandleKind, 5, nullptr));
    // A refused call leaves the output as it was.
    EXPECT_EQ(0x1234u, h);
}

TEST(SlotObjectHandle, PlainObjectIdsCarryTheirKind)
{
    // For plain ids the kind is in bits 28 to 30, and bit 16 adds 0x8000 for kinds 0 and 4:
    // 0x40010003 gives 4, then 0x8004.
    struct Case {
        u32 handle, kind;
    } cases[] = {
        {0x40010003, 0x8004},  // kind 4, private variant
        {0x00010007, 0x8000},  // kind 0, private variant
        {0x40000003, 4},
        {0x20010003, 2},       // bit 16 marks a variant of kinds 0 and 4 only
        {0x70000001, 7},
    };
    for (const auto& c : cases) {
        u32 kind = 0, id = 0, app = 0;
        ASSERT_EQ(0u, SlotObjectHandleParse(1, c.handle, &kind, &id, &app));
        EXPECT_EQ(c.kind, kind) << std::hex << c.handle;
        // Unlike a made handle, a plain id is handed back whole, kind bits included.
        EXPECT_EQ(c.handle, id);
    }
    // Outputs may be left out.
    EXPECT_EQ(0u, SlotObjectHandleParse(1, 0x40010003, nullptr, nullptr, nullptr));
}

TEST(SlotObjectHandle, TopBitWithoutTheHandleMarkIsRefused)
{
    // The top bit is set in all three, but the top four bits read 8, A and F, not the 9 that marks
    // a made handle.
    for (u32 h : {0x80000001u, 0xA0000001u, 0xF0000000u}) {
        u32 kind = 0x55;
        EXPECT_EQ(kParam, SlotObjectHandleParse(1, h, &kind, nullptr, nullptr)) << std::hex << h;
        EXPECT_EQ(0x55u, kind);
    }
}

TEST(SlotSKeyAlg, KeyLengthsOfTheSessionKeyAlgorithms)
{
    struct Case {
        u32 alg, len;
    } cases[] = {{QV_SYMM_DES, 8},       {QV_SYMM_3DES_2KEY, 16}, {QV_SYMM_AES128, 16}, {QV_SYMM_SSF33, 16},
                 {QV_SYMM_SM1, 16},      {QV_SYMM_SM4, 16},       {QV_SYMM_3DES_3KEY, 24}, {QV_SYMM_AES192, 24},
                 {QV_SYMM_AES256, 32}};
    for (const auto& c : cases) {
        u32 n = 0;
        ASSERT_EQ(0u, SlotSKeyAlgKeyLen(c.alg, &n)) << c.alg;
        EXPECT_EQ(c.len, n) << c.alg;
    }
    // RC4 and RC2 have constants of their own but are refused here just like numbers with no
    // meaning.
    for (u32 alg : {0u, 3u, 64u, u32(QV_SYMM_RC4), u32(QV_SYMM_RC2_128), 0xFFFFFFFFu})
        EXPECT_EQ(kParam, SlotSKeyAlgKeyLen(alg, nullptr)) << alg;
}

// Only type and length are filled in, which is all the export check needs; no modulus is set. The
// length is in bytes, so 256 stands for RSA-2048.
BlkAsymKeyTag RsaKey(u32 bytes)
{
    BlkAsymKeyTag k;
    std::memset(&k, 0, sizeof(k));
    k.keyType = QV_ASYM_RSA;
    k.keyLen = bytes;
    return k;
}

BlkAsymKeyTag Sm2Key()
{
    BlkAsymKeyTag k;
    std::memset(&k, 0, sizeof(k));
    k.keyType = QV_ASYM_SM2;
    k.keyLen = 32;
    return k;
}

TEST(SlotSKeyExportCheck, WithoutAProtectingKeyOnlyAKeptCreatePasses)
{
    u8 out[64] = {};
    u32 len = sizeof(out);
    // The second argument is true for a create and false for an export. With no protecting key all
    // outputs must be null too; even a lone length pointer is refused below.
    EXPECT_EQ(0u, SlotSKeyCheckExport(QV_SYMM_SM4, true, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(kParam, SlotSKeyCheckExport(QV_SYMM_SM4, true, nullptr, out, &len, nullptr));
    EXPECT_EQ(kParam, SlotSKeyCheckExport(QV_SYMM_SM4, true, nullptr, nullptr, &len, nullptr));
    EXPECT_EQ(kParam, SlotSKeyCheckExport(QV_SYMM_SM4, false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(kParam, SlotSKeyCheckExport(0x77, true, nullptr, nullptr, nullptr, nullptr));
}

TEST(SlotSKeyExportCheck, WrappedSizesAndShortBuffers)
{
    // RSA output is as long as the modulus, whatever key is wrapped. SM2 adds 96 bytes (a 64-byte
    // point and a 32-byte hash) to the key length: 16 gives 112, 24 gives 120, 8 gives 104.
    struct Case {
        BlkAsymKeyTag key;
        u32 alg;
        u32 need;
    } cases[] = {
        {RsaKey(128), QV_SYMM_SM4, 128},
        {RsaKey(256), QV_SYMM_SM4, 256},
        {RsaKey(512), QV_SYMM_3DES_3KEY, 512},
        {Sm2Key(), QV_SYMM_SM4, 112},
        {Sm2Key(), QV_SYMM_3DES_3KEY, 120},
        {Sm2Key(), QV_SYMM_DES, 104},
    };
    std::vector<u8> out(600);
    for (const auto& c : cases) {
        u32 needed = 0;
        // No output buffer: the size only.
        ASSERT_EQ(0u, SlotSKeyCheckExport(c.alg, false, &c.key, nullptr, nullptr, &needed));
        EXPECT_EQ(c.need, needed);
        u32 len = c.need;
        EXPECT_EQ(0u, SlotSKeyCheckExport(c.alg, false, &c.key, out.data(), &len, nullptr));
        EXPECT_EQ(c.need, len);
        // One byte short: the needed size comes back, nothing else happens.
        len = c.need - 1;
        EXPECT_EQ(kSmall, SlotSKeyCheckExport(c.alg, true, &c.key, out.data(), &len, nullptr));
        EXPECT_EQ(c.need, len);
        // A buffer without a length cannot be checked for room, so it is a bad argument and not a
        // size query.
        EXPECT_EQ(kParam, SlotSKeyCheckExport(c.alg, false, &c.key, out.data(), nullptr, nullptr));
    }
}

TEST(SlotSKeyExportCheck, ProtectingKeysOfOtherShapesAreRefused)
{
    u8 out[600] = {};
    u32 len = sizeof(out);
    // 192 bytes is a 1536-bit modulus, which is not among the accepted 128, 256 and 512.
    BlkAsymKeyTag odd = RsaKey(192);
    EXPECT_EQ(kParam, SlotSKeyCheckExport(QV_SYMM_SM4, false, &odd, out, &len, nullptr));
    BlkAsymKeyTag wide = Sm2Key();
    wide.keyLen = 48;
    EXPECT_EQ(kParam, SlotSKeyCheckExport(QV_SYMM_SM4, false, &wide, out, &len, nullptr));
    // The length stays at the 32 bytes that SM2 uses, so the refusal must come from the key type
    // alone.
    BlkAsymKeyTag curve = Sm2Key();
    curve.keyType = QV_ASYM_PRIME256V1;
    EXPECT_EQ(kParam, SlotSKeyCheckExport(QV_SYMM_SM4, false, &curve, out, &len, nullptr));
}

TEST(SlotSKeyHandles, KeyIdHighLowHandleLow)
{
    const u64 h = SlotKeyHandle(0x1234, 0x00050203);
    // The low word is kept whole, so container 5, application 2 and slot 3 can still be read from
    // the key handle.
    EXPECT_EQ(0x0000123400050203ull, h);
    EXPECT_EQ(0x1234u, SlotKeyHandleId(h));
    EXPECT_EQ(0x00050203u, SlotKeyHandleLow(h));
}

TEST(SlotSm2Cipher, ReorderRoundTrips)
{
    // Covers an empty C2, a single byte, one block and a length that is no multiple of 16.
    for (u32 c2 : {0u, 1u, 16u, 33u}) {
        std::vector<u8> c123(96 + c2);
        // 7 is odd, so no value repeats within 256 bytes; the longest input is 129, and a block
        // copied from the wrong place shows up.
        for (u32 i = 0; i < c123.size(); ++i) c123[i] = static_cast<u8>(i * 7 + 1);
        std::vector<u8> c132(c123.size()), back(c123.size());
        // Direction 1 turns C1 C2 C3 into C1 C3 C2, and 0 turns it back. With a 16-byte C2, C3
        // moves from offset 80 to 64 and C2 from 64 to 96.
        ASSERT_EQ(0u, SlotSm2CipherReorder(c123.data(), static_cast<u32>(c123.size()), 1, c132.data()));
        EXPECT_EQ(0, std::memcmp(c132.data(), c123.data(), 64));                // C1 stays
        EXPECT_EQ(0, std::memcmp(c132.data() + 64, c123.data() + 64 + c2, 32));  // C3 moves forward
        EXPECT_EQ(0, std::memcmp(c132.data() + 96, c123.data() + 64, c2));       // C2 follows it
        ASSERT_EQ(0u, SlotSm2CipherReorder(c132.data(), static_cast<u32>(c132.size()), 0, back.data()));
        EXPECT_EQ(c123, back);
    }
    // One byte less than C1 and C3 take together (64 + 32), so no split is possible.
    u8 small[95] = {};
    u8 out[95];
    EXPECT_EQ(kParam, SlotSm2CipherReorder(small, sizeof(small), 1, out));
}

TEST(SlotFpRecord, LayoutOfTheFingerList)
{
    BlkFpEnumInfoTag info;
    std::memset(&info, 0, sizeof(info));
    info.entries[1].fingerId = 5;
    const u8* raw = reinterpret_cast<const u8*>(&info);
    // A 13-byte head and 22-byte entries put this byte at offset 39. Ten entries make 13 + 220 =
    // 233 bytes, which holds only if the record has no padding.
    EXPECT_EQ(5, raw[13 + 22 + 4]);  // second entry: 4 bytes, then its finger id
    EXPECT_EQ(233u, sizeof(info));
}

}  // namespace
