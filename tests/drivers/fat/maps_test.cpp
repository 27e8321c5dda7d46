// The FAT driver's small shared pieces as tables: the algorithm maps
// (symmetric codes with their block and key lengths, signing hash codes by
// key family, the card hash index), host verification's dispatch to the
// hook of the key family, the device-data TLV read back by a TLV reader of
// the test's own, and the two edition classifiers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/QvAsymKey.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatMaps.h"
#include "drivers/fat/FatPin.h"
#include "drivers/fat/FatTokenInfo.h"
#include "slot/QvDevAttr.h"
#include "slot/QvProductCfg.h"
#include "slot/QvTokenFunList.h"
#include "slot/TokenDrvReg.h"
#include "cnt_fixture.h"

using namespace fattest;

namespace {

TEST(FatMaps, SymmetricAlgorithmsMapToCardCodesWithTheirLengths)
{
    // The card's code does not follow the order of the algorithm values: two-key 3DES is 0 and DES
    // is 1. A code of 0 is therefore a valid result and cannot be used to mean failure.
    const struct {
        u32 alg;
        u8 code;
        u32 block, key;
    } rows[] = {
        {QV_SYMM_DES, 1, 8, 8},      {QV_SYMM_3DES_2KEY, 0, 8, 16}, {QV_SYMM_3DES_3KEY, 2, 8, 24},
        {QV_SYMM_AES128, 5, 16, 16}, {QV_SYMM_AES192, 6, 16, 24},   {QV_SYMM_AES256, 7, 16, 32},
        {256, 3, 16, 16},            {512, 4, 16, 16},              {QV_SYMM_SM4, 8, 16, 16},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.alg);
        // Start value that no row expects, so a call that returns success without writing the code
        // is noticed.
        u8 code = 0xEE;
        u32 block = 0, key = 0;
        ASSERT_EQ(FatSymmAlgToCard(r.alg, &code, &block, &key), 0u);
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(block, r.block);
        EXPECT_EQ(key, r.key);
        EXPECT_EQ(FatSymmAlgToCard(r.alg, nullptr, nullptr, nullptr), 0u) << "every output is optional";
    }
    // Values that match no row, among them 0 and 3, must be refused as a whole, with the output
    // left at its start value.
    for (u32 alg : {0u, 3u, 64u, 128u, 2048u, 0x2000u, 0x8000u, 0xFFFFFFFFu}) {
        u8 code = 0xEE;
        EXPECT_EQ(FatSymmAlgToCard(alg, &code, nullptr, nullptr), SLOT_ERR_PARAM) << alg;
        EXPECT_EQ(code, 0xEE) << "nothing written for " << alg;
    }
}

TEST(FatMaps, SigningHashesMapByKeyFamily)
{
    // The family is part of the key to this map: SHA-256 is code 1 for RSA but 7 for SM2, and SM3
    // has a code for SM2 only. The family value 2 is refused here, although the product profile
    // further down uses 2 for SM2.
    const struct {
        u32 family, hash;
        QvErrorCode rc;
        u8 code;
    } rows[] = {
        {FAT_FAMILY_RSA, QV_HASH_MD5, 0, 4},        {FAT_FAMILY_RSA, QV_HASH_SHA1, 0, 0},
        {FAT_FAMILY_RSA, QV_HASH_SHA256, 0, 1},     {FAT_FAMILY_RSA, QV_HASH_SHA384, 0, 2},
        {FAT_FAMILY_RSA, QV_HASH_SHA512, 0, 3},     {FAT_FAMILY_RSA, 0x80000007, 0, 5},
        {FAT_FAMILY_RSA, 0x800000FF, 0, 127},       {FAT_FAMILY_SM2, QV_HASH_SHA256, 0, 7},
        {FAT_FAMILY_SM2, QV_HASH_SM3, 0, 6},        {FAT_FAMILY_RSA, QV_HASH_SM3, SLOT_ERR_PARAM, 0},
        {FAT_FAMILY_SM2, QV_HASH_SHA1, SLOT_ERR_PARAM, 0}, {FAT_FAMILY_SM2, QV_HASH_MD5, SLOT_ERR_PARAM, 0},
        {FAT_FAMILY_SM2, QV_HASH_SHA512, SLOT_ERR_PARAM, 0}, {2, QV_HASH_SHA256, SLOT_ERR_PARAM, 0},
        {FAT_FAMILY_RSA, 0, SLOT_ERR_PARAM, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.family << " " << std::hex << r.hash);
        u8 code = 0xEE;
        EXPECT_EQ(FatHashAlgToCard(r.family, r.hash, &code), r.rc);
        // On a refusal the caller's byte must stay as it was, so the expected value is then the
        // start value and not the row's code.
        EXPECT_EQ(code, r.rc ? 0xEE : r.code);
    }
}

TEST(FatMaps, CardHashIndexesKeepOneCodePerAlgorithm)
{
    // 0 and 3..15 run C1, C2 ... CE; 1 and 2 would share C2 and C3 with 3
    // and 4 and get another algorithm's digest, so they are refused.
    for (u32 i = 0; i <= 17; ++i) {
        SCOPED_TRACE(i);
        u8 b = 0xEE;
        const QvErrorCode rc = FatHashIndexToCard(i, &b);
        if (i == 1 || i == 2 || i > 15) {
            EXPECT_EQ(rc, SLOT_ERR_PARAM);
            EXPECT_EQ(b, 0xEE);
        } else {
            EXPECT_EQ(rc, 0u);
            // Index 3 follows directly on index 0: 0 gives C1, 3 gives C2, and 15 gives C2 + 12 =
            // CE.
            EXPECT_EQ(b, i == 0 ? 0xC1 : 0xC2 + (i - 3));
        }
    }
}

// Slot 59 hands every argument to the verifier hook of the key's family.
struct VerifyCall {
    // 0 means that no hook ran; the recorders below store 14 or 15 to show which of them was
    // called.
    int hook = 0;
    u32 slot = 0, sigLen = 0;
    const void *key = nullptr, *desc = nullptr, *sig = nullptr;
};
// The hooks are plain function pointers without a context argument, so the recorders can hand over
// what they saw only through a global. The test clears it before each call.
VerifyCall g_call;
u32 RecordRsa(u32 slot, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig, u32 sigLen)
{
    g_call = {14, slot, sigLen, key, desc, sig};
    // Returned as it stands by the dispatcher. It differs from RecordSm2's value, so the return
    // code also shows which hook ran.
    return 0x11;
}
u32 RecordSm2(u32 slot, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig, u32 sigLen)
{
    g_call = {15, slot, sigLen, key, desc, sig};
    return 0x22;
}

// The remote blocks of remote unblock and remote initialisation: the
// profile's key-family word picks the family of the block's hash; a kind
// other than 0, a family other than 1 or 2 and a hash without a code there
// are refused.
BlkProductCfgTag g_remoteProfile;
// Hands out the address of the global itself, so a test can change the profile between calls
// without installing this function again.
u32 RemoteProfile(const BlkProductCfgTag** out)
{
    *out = &g_remoteProfile;
    return 0;
}
// Stands for a profile that cannot be read: it fails and leaves the out pointer unset, so the
// caller must check the code before using the pointer.
u32 NoProfile(const BlkProductCfgTag**) { return QV_ERR_INVALID_DATA; }

TEST(FatMaps, RemoteAuthBlocksTakeTheHashCodeOfTheProfilesKeyFamily)
{
    const BlkProductCfgTag* builtIn = nullptr;
    ASSERT_EQ(GetProductConfig(&builtIn), 0u);
    // Copied before the override is installed, because afterwards GetProductConfig would no longer
    // be the source of the built-in values. Everything but the family word then stays realistic.
    g_remoteProfile = *builtIn;
    EXPECT_EQ(g_remoteProfile.words57[6], 2u) << "the built-in profile is an SM2 product";
    TokenDrvRegSetTestProductConfig(RemoteProfile);
    // The profile's word 1 selects the RSA codes and 2 the SM2 codes, so SHA-256 gives 1 under the
    // first and 7 under the second. A kind other than 0 is refused even where the hash has a code.
    const struct {
        u32 family, kind, hash;
        QvErrorCode rc;
        u8 code;
    } rows[] = {
        {2, 0, QV_HASH_SM3, 0, 6},           {2, 0, QV_HASH_SHA256, 0, 7},      {2, 0, QV_HASH_SHA1, SLOT_ERR_PARAM, 0},
        {2, 1, QV_HASH_SM3, SLOT_ERR_PARAM, 0}, {2, 2, QV_HASH_SM3, SLOT_ERR_PARAM, 0},
        {1, 0, QV_HASH_SHA1, 0, 0},          {1, 0, QV_HASH_SHA256, 0, 1},      {1, 0, QV_HASH_SM3, SLOT_ERR_PARAM, 0},
        {1, 1, QV_HASH_SHA256, SLOT_ERR_PARAM, 0},
        {0, 0, QV_HASH_SM3, SLOT_ERR_PARAM, 0}, {3, 0, QV_HASH_SM3, SLOT_ERR_PARAM, 0},
        {0x401, 0, QV_HASH_SM3, SLOT_ERR_PARAM, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.family << " " << r.kind << " " << std::hex << r.hash);
        g_remoteProfile.words57[6] = r.family;
        BlkRemoteAuthTag block{};
        block.kind = r.kind;
        block.hashAlg = r.hash;
        u8 code = 0xEE;
        EXPECT_EQ(FatRemoteAuthHashCode(&block, &code), r.rc);
        EXPECT_EQ(code, r.rc ? 0xEE : r.code);
    }
    u8 code = 0xEE;
    EXPECT_EQ(FatRemoteAuthHashCode(nullptr, &code), SLOT_ERR_PARAM);
    TokenDrvRegSetTestProductConfig(NoProfile);
    BlkRemoteAuthTag block{};
    block.hashAlg = QV_HASH_SM3;
    // The profile's own error comes through unchanged instead of becoming a parameter error, and
    // the code byte is not written.
    EXPECT_EQ(FatRemoteAuthHashCode(&block, &code), QV_ERR_INVALID_DATA);
    EXPECT_EQ(code, 0xEE);
    // The override is global to the process; left in place, the failing profile would reach the
    // tests that run after this one.
    TokenDrvRegClearTestOverrides();
}

// A text field of the token information: the size-query rule, except that
// a buffer too short gets the text cut to it, its length left as it was.
TEST(FatMaps, TextFieldsArriveCutToTheirField)
{
    const std::string text = "Quorvex Ltd.";
    // room goes in through *length and length is what comes back. A short buffer of 7 receives the
    // first 7 of 12 characters together with the error and keeps 7, whereas a null buffer ignores
    // the 3 passed in and reports 12.
    const struct {
        const char* name;
        bool buffer;
        u32 room;
        QvErrorCode rc;
        u32 length;          // *length afterwards
        std::string holds;   // what the buffer then starts with
    } rows[] = {
        {"room to spare", true, 64, 0, 12, "Quorvex Ltd."},
        {"exactly the text", true, 12, 0, 12, "Quorvex Ltd."},
        {"a field too short", true, 7, QV_ERR_BUFFER_TOO_SMALL, 7, "Quorvex"},
        {"no room at all", true, 0, QV_ERR_BUFFER_TOO_SMALL, 0, ""},
        {"no buffer: the length", false, 3, 0, 12, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The fill character makes each write visible, including a terminating zero, which the
        // function must not add.
        std::vector<char> out(64, '#');
        u32 length = r.room;
        EXPECT_EQ(FatCopyTruncated(text.data(), static_cast<u32>(text.size()), r.buffer ? out.data() : nullptr, &length),
                  r.rc);
        EXPECT_EQ(length, r.length);
        EXPECT_EQ(std::string(out.data(), r.holds.size()), r.holds);
        // With a buffer, the first byte behind the copied text must still be the fill. Without
        // one, nothing at all may have been written, so byte 0 is checked.
        EXPECT_EQ(out[r.buffer ? r.holds.size() : 0], '#') << "nothing past what it says it wrote";
    }
    u32 length = 8;
    char out[8];
    EXPECT_EQ(FatCopyTruncated(text.data(), 12, out, nullptr), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(FatCopyTruncated(nullptr, 12, out, &length), QV_ERR_INVALID_PARAM);
    EXPECT_EQ(length, 8u);
    // A null text is accepted only together with a length of 0; the same pointer with 12 was
    // refused above and left length at 8.
    EXPECT_EQ(FatCopyTruncated(nullptr, 0, out, &length), 0u) << "an empty text";
    EXPECT_EQ(length, 0u);
}

TEST(FatMaps, HostVerificationGoesToTheHookOfTheKeyFamily)
{
    // The recorders store these pointers without reading through them, so zeroed bytes can stand
    // in for a descriptor and a signature.
    const u8 desc[8] = {}, sig[4] = {};
    const auto* d = reinterpret_cast<const BlkSignDescTag*>(desc);
    // Two failures are told apart: a key type without a verifier is not supported even when both
    // hooks are set, while a known type whose hook is empty is a matter of invalid data.
    const struct {
        bool filled;  // both verification members set, or both empty
        u32 keyType;
        QvErrorCode rc;
        int hook;
    } rows[] = {
        {true, QV_ASYM_RSA, 0x11, 14}, {true, QV_ASYM_SM2, 0x22, 15}, {true, QV_ASYM_ECC, SLOT_ERR_NOT_SUPPORTED, 0},
        {true, 0, SLOT_ERR_NOT_SUPPORTED, 0}, {false, QV_ASYM_RSA, QV_ERR_INVALID_DATA, 0},
        {false, QV_ASYM_SM2, QV_ERR_INVALID_DATA, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.keyType << " " << (r.filled ? "hooks" : "empty"));
        // The patch object lives for one row, so each row starts from the installed hooks and not
        // from those of the row before.
        ScopedPatch<FatTokenInstallHooks> hooks(*FatTokenGetHooks(), [&r](BlkFatTokenHooksTag& t) {
            t.RsaVerify = r.filled ? RecordRsa : nullptr;
            t.Sm2Verify = r.filled ? RecordSm2 : nullptr;
        });
        BlkAsymKeyTag key;
        std::memset(&key, 0, sizeof key);
        key.keyType = r.keyType;
        g_call = {};
        // The signature length is 3 although the array has 4 bytes, so the check below proves that
        // the caller's length is handed on.
        EXPECT_EQ(FatTokenVerifySignHash2(7, &key, d, sig, 3), r.rc);
        EXPECT_EQ(g_call.hook, r.hook);
        if (r.hook) {
            EXPECT_EQ(g_call.slot, 7u);
            EXPECT_EQ(g_call.key, &key);
            EXPECT_EQ(g_call.desc, d);
            EXPECT_EQ(g_call.sig, sig);
            EXPECT_EQ(g_call.sigLen, 3u);
        }
    }
    EXPECT_EQ(FatTokenVerifySignHash2(7, nullptr, d, sig, 3), SLOT_ERR_PARAM);
}

// ---- on the in-process card ---------------------------------------------------------------------

struct TlvItem {
    u32 tag;
    Bytes value;
};

// The test's own reader: u16 tag, u16 length (little-endian), the value;
// the items must cover the buffer exactly.
bool ReadTlv(const Bytes& b, std::vector<TlvItem>* items)
{
    // Each length is compared with what remains, never by adding to at. The first check guarantees
    // 4 bytes, so the subtraction in the second cannot wrap below zero. Exactly 0 left ends the
    // loop with success; 1 to 3 stray bytes give false, with the items read so far still in the
    // list.
    for (size_t at = 0; at < b.size();) {
        if (b.size() - at < 4) return false;
        const size_t tag = b[at] | b[at + 1] << 8, n = b[at + 2] | b[at + 3] << 8;
        if (n > b.size() - at - 4) return false;
        items->push_back({static_cast<u32>(tag), Bytes(b.begin() + at + 4, b.begin() + at + 4 + n)});
        at += 4 + n;
    }
    return true;
}

class FatMapsCard : public FatCntFixture {
protected:
    // The card's PIN information: 6 tries at most, `left` of them left.
    void PinInfo(u8 left)
    {
        // The handler already installed is captured by value and asked about every other command.
        // Without this chaining the fixture's own answers would be lost.
        auto keys = card.extra;
        card.extra = [keys, left](const Bytes& c, Reply* r) {
            if (c.size() > 7 && c[1] == 0x33 && c[5] == 0xB9) {
                *r = Ok({0xB9, c[6], c[7], 0, 0, static_cast<u8>(0x60 | left), 0, 0});
                // Byte 6 of the command is taken as the length wanted, so the answer is brought to
                // that many bytes plus the two leading ones.
                r->data.resize(2 + c[6]);
                return true;
            }
            return keys ? keys(c, r) : false;
        };
    }
    // Returns the driver's own record, not a copy: what a test writes through it, such as a
    // cleared loaded bit, is what the driver finds at its next call.
    BlkFatCosInfoTag* CosInfo()
    {
        BlkFatCosInfoTag* info = nullptr;
        EXPECT_EQ(FatCosGetInfo(kFatSlot, &info), 0u);
        return info;
    }
    // A new device identification, read afresh by the next classifier.
    void DeviceId(const std::string& id)
    {
        card.deviceId.assign(id.begin(), id.end());
        // Without clearing this bit the driver would go on using the identification it has already
        // loaded, and the new one on the card would go unnoticed.
        CosInfo()->loaded &= ~4u;
    }
};

TEST_F(FatMapsCard, DeviceDataTlvCarriesIdLabelTriesAndPolicyInOrder)
{
    PinInfo(4);
    ASSERT_EQ(CardDevSetBlob(kFatSlot, QV_ATTR_NAME, nullptr, 16), 0u);  // the device name the record carries
    ASSERT_EQ(FatTokenChangeLabel(kFatSlot, "Quorv FAT", 9), 0u);
    void* blob = nullptr;
    u32 size = 0;
    ASSERT_EQ(CardDevGetBlob(kFatSlot, QV_ATTR_POLICY, &blob, &size), 0u);
    ASSERT_EQ(size, 312u);
    const u32 policyWord = 0x0A0B0C0D;
    // The policy word is the last 4 of the 312 bytes. It is patched into the stored blob in place,
    // so the record built below picks it up.
    std::memcpy(static_cast<u8*>(blob) + 308, &policyWord, 4);

    u16 len = 0;
    ASSERT_EQ(GetDevInfoTlv(kFatSlot, 0, 4, nullptr, &len), 0u);
    // Four item headers of 4 bytes, 12 of device identification, 64 of label, 4 of tries and 4 of
    // policy word: 100 bytes.
    const u16 whole = 4 * 4 + 12 + 64 + 4 + 4;
    ASSERT_EQ(len, whole);
    Bytes out(whole + 8, 0xEE);
    // One byte short: the call must fail, write nothing, and raise len from 99 to the 100 it
    // needs, so that the caller can try again.
    len = whole - 1;
    EXPECT_EQ(GetDevInfoTlv(kFatSlot, 0, 4, out.data(), &len), QV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, whole);
    EXPECT_EQ(out[0], 0xEE) << "nothing written into a short buffer";
    len = static_cast<u16>(out.size());
    ASSERT_EQ(GetDevInfoTlv(kFatSlot, 0, 4, out.data(), &len), 0u);
    ASSERT_EQ(len, whole);
    out.resize(len);

    std::vector<TlvItem> items;
    ASSERT_TRUE(ReadTlv(out, &items));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].tag, 1u);
    EXPECT_EQ(items[0].value, card.deviceId);
    EXPECT_EQ(items[1].tag, 2u);
    // The label item has a fixed width: 9 characters are followed by zeros up to 64.
    Bytes label(64, 0);
    std::memcpy(label.data(), "Quorv FAT", 9);
    EXPECT_EQ(items[1].value, label);
    EXPECT_EQ(items[2].tag, 3u);
    EXPECT_EQ(items[2].value, Bytes({4, 0, 0, 0}));
    EXPECT_EQ(items[3].tag, 8u);
    EXPECT_EQ(items[3].value, Bytes({0x0D, 0x0C, 0x0B, 0x0A}));

    // Every kind that asks for it gets the same; the others nothing.
    for (u32 kind = 0; kind <= 10; ++kind) {
        SCOPED_TRACE(kind);
        Bytes again(whole, 0xEE);
        len = whole;
        ASSERT_EQ(GetDevInfoTlv(kFatSlot, 0, kind, again.data(), &len), 0u);
        // Kinds 0, 3, 9 and 10 are no error: they succeed with a length of 0 and leave the buffer
        // alone.
        const bool gives = kind == 1 || kind == 2 || (kind >= 4 && kind <= 8);
        EXPECT_EQ(len, gives ? whole : 0);
        EXPECT_EQ(again, gives ? out : Bytes(whole, 0xEE));
    }
    EXPECT_EQ(GetDevInfoTlv(kFatSlot, 0, 4, out.data(), nullptr), QV_ERR_INVALID_PARAM);
    // A card that cannot say its PIN state: the failure, not a made-up item
    // (6A88 is no answer of the PIN-information item: a bad answer).
    card.extra = [](const Bytes& c, Reply* r) {
        if (c[1] != 0x33 || c[5] != 0xB9) return false;
        *r = Sw(0x6A88);
        return true;
    };
    // The calls above have left the PIN information in the image. Unless its flag is cleared, it
    // would be served from there and the failing card never asked.
    FatImageHead(ctx)->cacheFlags &= ~FAT_CACHE_PIN_INFO;
    len = whole;
    EXPECT_EQ(GetDevInfoTlv(kFatSlot, 0, 4, out.data(), &len), QV_APDU_ERR_ANSWER);
}

TEST_F(FatMapsCard, EditionsByDeviceIdentificationPrefix)
{
    // After the prefix 731041 the next character selects the fields, and an unlisted or absent one
    // falls back to b = 1: both 7310419 and the bare 731041 do so. The prefix 9461 works alike but
    // also sets d.
    const struct {
        const char* id;
        BlkFatEditionTag want;
    } rows[] = {
        {"7310410", {0x444C514B, 1, 0, 0, 0}},      {"7310418", {0x444C514B, 1, 0, 0, 0}},
        {"731041A", {0x444C514B, 0x11, 0, 0, 0}},   {"731041Z", {0x444C514B, 0x11, 0, 0, 0}},
        {"731041C", {0x444C514B, 0, 0x11, 0, 0}},   {"731041X", {0x444C514B, 0, 0x11, 0, 0}},
        {"731041E", {0x444C514B, 0, 0, 0x11, 0}},   {"731041V", {0x444C514B, 0, 0, 0x11, 0}},
        {"7310419", {0x444C514B, 0, 1, 0, 0}},      {"731041", {0x444C514B, 0, 1, 0, 0}},
        {"946101", {0x54524E57, 1, 0, 0, 1}},       {"946103", {0x54524E57, 0, 0, 1, 1}},
        {"946109", {0x54524E57, 0, 1, 0, 1}},       {"9461", {0x54524E57, 0, 1, 0, 1}},
        {"TRUSMV0", {0x4A454650, 1, 0, 0, 0}},      {"TRUSMV9", {0x4A454650, 1, 0, 0, 0}},
        {"TRUSMV3", {0x4A454650, 0, 1, 0, 0}},      {"TRUSMVA", {0x4A454650, 0, 1, 0, 0}},
        {"TRUSMV5", {0x4A454650, 0, 0, 1, 0}},      {"TRUSMVB", {0x4A454650, 0, 0, 1, 0}},
        {"TRUSMVF", {0x4A454650, 0x11, 0, 0, 0}},   {"TRUSMVG", {0x4A454650, 0, 0x11, 0, 0}},
        {"TRUSMVH", {0x4A454650, 0, 0, 0x11, 0}},   {"TRUSMVZ", {0x4A454650, 0, 1, 0, 0}},
        // Near misses of a prefix: nothing written.
        {"7310", {0x77777777, 0x77, 0x77, 0x77, 0x77}}, {"946", {0x77777777, 0x77, 0x77, 0x77, 0x77}},
        {"trusmv1", {0x77777777, 0x77, 0x77, 0x77, 0x77}}, {"X9461", {0x77777777, 0x77, 0x77, 0x77, 0x77}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        DeviceId(r.id);
        // A near miss starts from the very values it must still have afterwards. The other rows
        // start from a foreign customer value and zeros, so the customer must be written for the
        // row to pass.
        BlkFatEditionTag e = r.want.customer == 0x77777777 ? r.want : BlkFatEditionTag{0x77777777, 0, 0, 0, 0};
        ASSERT_EQ(FatClassifyBySerial(kFatSlot, &e), 0u);
        EXPECT_EQ(e.customer, r.want.customer);
        EXPECT_EQ(e.a, r.want.a);
        EXPECT_EQ(e.b, r.want.b);
        EXPECT_EQ(e.c, r.want.c);
        EXPECT_EQ(e.d, r.want.d);
    }
    // The classifier writes only the fields its rule names.
    DeviceId("946103");
    // Starting with nines shows which fields are left alone: 946103 sets c and d, while a and b
    // keep their 9. Callers that want zeros there must clear the record first.
    BlkFatEditionTag e{0, 9, 9, 9, 9};
    ASSERT_EQ(FatClassifyBySerial(kFatSlot, &e), 0u);
    EXPECT_EQ(e.a, 9);
    EXPECT_EQ(e.b, 9);
    EXPECT_EQ(e.c, 1);
    EXPECT_EQ(e.d, 1);
    // A failed identification read is returned.
    card.deviceId.clear();
    CosInfo()->loaded &= ~4u;
    EXPECT_NE(FatClassifyBySerial(kFatSlot, &e), 0u);
}

TEST_F(FatMapsCard, EditionsByUsbProduct)
{
    const struct {
        u16 product;
        u32 code;
    } rows[] = {{0xD00C, 0x444C514B}, {0xD015, 0x4A454650}, {0xD008, 0x54524E57}, {0xD016, 0}, {0xC025, 0}};
    BlkFatCosInfoTag* info = CosInfo();
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(info->loaded & 2) << "the identification was read at open";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.product);
        // Changing the record is enough, since bit 2 of loaded is set and the classifier takes the
        // product from here. A product without a rule still succeeds, with a code of 0.
        info->usbProduct = r.product;
        u32 code = 0x77;
        ASSERT_EQ(FatClassifyByProduct(kFatSlot, &code), 0u);
        EXPECT_EQ(code, r.code);
    }
    // A failed read leaves the code untouched.
    info->loaded &= ~2u;
    // Both steps are needed: clearing the bit forces a read from the card, and a limit of 0 makes
    // the first command of that read fail.
    card.failAfter = 0;
    u32 code = 0x77;
    EXPECT_NE(FatClassifyByProduct(kFatSlot, &code), 0u);
    EXPECT_EQ(code, 0x77u);
    // A negative limit turns the failing off again, so that whatever the fixture still sends gets
    // through.
    card.failAfter = -1;
}

}  // namespace
