// The FAT-COS algorithm maps, host verification by key family, the
// device-data TLV of the dialogs and the edition classifiers.
#include "drivers/fat/FatMaps.h"

#include <cstring>

#include "common/QvCommon.h"
#include "common/QvTlv.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/CardDevice.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatPin.h"
#include "drivers/fat/FatTokenInfo.h"
#include "slot/QvDevAttr.h"
#include "slot/QvDevPolicy.h"
#include "slot/QvProductCfg.h"
#include "slot/QvTokenFunList.h"
#include "slot/TokenDrvReg.h"

namespace {

// One row per cipher: the driver's algorithm id, the card's code for it, then block and key length
// in bytes. The code column follows the card's numbering, not the row order.
struct SymmRow {
    u32 alg;
    u8 code;
    u8 block;
    u8 key;
};
constexpr SymmRow kSymm[] = {
    {QV_SYMM_DES, 1, 8, 8},       {QV_SYMM_3DES_2KEY, 0, 8, 16}, {QV_SYMM_3DES_3KEY, 2, 8, 24},
    {QV_SYMM_AES128, 5, 16, 16},  {QV_SYMM_AES192, 6, 16, 24},   {QV_SYMM_AES256, 7, 16, 32},
    {QV_SYMM_SSF33, 3, 16, 16},   {QV_SYMM_SM1, 4, 16, 16},      {QV_SYMM_SM4, 8, 16, 16},
};

// The key is the pair of family and hash, because the card's code depends on both: SHA-256 is 1
// under RSA but 7 under SM2.
struct HashRow {
    u32 family;
    u32 hash;
    u8 code;
};
constexpr HashRow kSignHash[] = {
    {FAT_FAMILY_RSA, QV_HASH_MD5, 4},       {FAT_FAMILY_RSA, QV_HASH_SHA1, 0},
    {FAT_FAMILY_RSA, QV_HASH_SHA256, 1},    {FAT_FAMILY_RSA, QV_HASH_SHA384, 2},
    {FAT_FAMILY_RSA, QV_HASH_SHA512, 3},    {FAT_FAMILY_RSA, QV_HASH_MD5_SHA1, 5},
    {FAT_FAMILY_RSA, QV_HASH_RAW, 127},     {FAT_FAMILY_SM2, QV_HASH_SHA256, 7},
    {FAT_FAMILY_SM2, QV_HASH_SM3, 6},
};

// Highest index FatHashIndexToCard accepts; it maps to 0xCE.
constexpr u32 kHashIndexMax = 15;

// The product profile's key-family word: 1 RSA, 2 SM2.  No configuration
// item is named for the key family; taking it from item 0x00140026 (the last
// of the profile's seven algorithm words) is an inference from the values
// that item holds (2, an SM2 product, in the built-in data), not a field
// the configuration documents.
constexpr u32 kProfileKeyFamilyWord = 6;
// The profile's own numbering, translated to FAT_FAMILY_RSA or FAT_FAMILY_SM2 before the hash
// table is searched.
constexpr u32 kProfileFamilyRsa = 1, kProfileFamilySm2 = 2;

}  // namespace

// Linear search of kSymm. Each output pointer may be null when the caller does not want that
// value, and an unknown algorithm leaves all three outputs untouched.
QvErrorCode FatSymmAlgToCard(u32 alg, u8* code, u32* blockLength, u32* keyLength)
{
    for (const SymmRow& r : kSymm) {
        if (r.alg != alg) continue;
        if (code) *code = r.code;
        if (blockLength) *blockLength = r.block;
        if (keyLength) *keyLength = r.key;
        return 0;
    }
    return SLOT_ERR_PARAM;
}

// Fails with SLOT_ERR_PARAM for a pair without a row, such as SM3 under RSA, and then leaves code
// unwritten.
QvErrorCode FatHashAlgToCard(u32 family, u32 hashAlg, u8* code)
{
    for (const HashRow& r : kSignHash) {
        if (r.family != family || r.hash != hashAlg) continue;
        if (code) *code = r.code;
        return 0;
    }
    return SLOT_ERR_PARAM;
}

// The key family comes from the product profile and the hash from the block. With an SM2 profile
// only SHA-256 (7) and SM3 (6) can succeed, since kSignHash has no other SM2 rows.
QvErrorCode FatRemoteAuthHashCode(const BlkRemoteAuthTag* block, u8* code)
{
    const BlkProductCfgTag* profile = nullptr;
    // A failed profile lookup is reported as invalid data, before the arguments are looked at.
    if (TokenDrvGetProductConfig(&profile) != 0) return QV_ERR_INVALID_DATA;
    if (!profile || !block) return SLOT_ERR_PARAM;
    const u32 family = profile->words57[kProfileKeyFamilyWord];
    if (family != kProfileFamilyRsa && family != kProfileFamilySm2) return SLOT_ERR_PARAM;
    if (block->kind != 0) return SLOT_ERR_PARAM;
    return FatHashAlgToCard(family == kProfileFamilyRsa ? FAT_FAMILY_RSA : FAT_FAMILY_SM2, block->hashAlg, code);
}

QvErrorCode FatHashIndexToCard(u32 index, u8* card)
{
    // Indexes 1 and 2 have no card code. Let through, 2 would wrap in the subtraction below and
    // yield 0xC1, the code of index 0.
    if (index > kHashIndexMax || index == 1 || index == 2) return SLOT_ERR_PARAM;
    // 0 -> C1; from 3 on the card's codes run C2, C3 ... in order.
    const u32 b = index == 0 ? 0xC1 : 0xC2 + (index - 3);
    if (card) *card = static_cast<u8>(b);
    return 0;
}

// ---- host verification over a sign-data description ----------------------------------------------------

QvErrorCode FatTokenVerifySignHash2(u32 slot, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig,
                                    u32 sigLen)
{
    // Picks the verifier from the key's own type and passes its result through unchanged. A key
    // type other than RSA or SM2 is unsupported, while a known type whose hook is not set gives
    // QV_ERR_INVALID_DATA.
    if (!key) return SLOT_ERR_PARAM;
    const BlkFatTokenHooksTag* hooks = FatTokenGetHooks();
    FatHookVerify verify = nullptr;
    if (key->keyType == QV_ASYM_RSA)
        verify = hooks->RsaVerify;
    else if (key->keyType == QV_ASYM_SM2)
        verify = hooks->Sm2Verify;
    else
        return SLOT_ERR_NOT_SUPPORTED;
    return verify ? verify(slot, key, desc, sig, sigLen) : QV_ERR_INVALID_DATA;
}

// ---- the device-data TLV ---------------------------------------------------------------------------------

namespace {

u32 Le16(const u8* p) { return p[0] | static_cast<u32>(p[1]) << 8; }

// Header: u16 tag, u16 length, little-endian; accepted only whole and
// covered by what follows.
u32 TlvParse(const u8* buf, u32 avail, u32* tag, u32* length, u32* constructed)
{
    // The test for 4 bytes must come before the subtraction, or avail - 4 would wrap and accept
    // any length. With avail 10, a length up to 6 passes. A return of 0 means no header was
    // accepted.
    if (!buf || avail < 4 || Le16(buf + 2) > avail - 4) return 0;
    *tag = Le16(buf);
    *length = Le16(buf + 2);
    *constructed = 0;
    return 4;
}
// A null out only asks for the encoded size, which is always 2. Only the low 16 bits are written,
// low byte first: 0x1234 becomes 34 12.
u32 TlvTag(u32 tag, u8* out)
{
    if (out) out[0] = static_cast<u8>(tag), out[1] = static_cast<u8>(tag >> 8);
    return 2;
}
// Lengths share the tag's two-byte encoding, so a value above 0xFFFF would lose its high bits.
u32 TlvLen(u32 length, u8* out) { return TlvTag(length, out); }

// Kinds 1, 2 and 4 to 8 carry data; for the others GetDevInfoTlv succeeds with length 0.
bool KindGivesTlv(u32 kind) { return kind == 1 || kind == 2 || (kind >= 4 && kind <= 8); }

// Values behind the TLV rows. idLen starts as the capacity of id and becomes the length read; the
// other items go out at their full array size.
struct DevInfoItems {
    u8 id[32] = {};
    u32 idLen = sizeof id;
    u8 label[FAT_DEVTLV_LABEL_SIZE] = {};
    u8 pinRemaining[4] = {};
    u8 policyWord[4] = {};
};

// Stops at the first failing read, so the items are complete only when it returns 0.
QvErrorCode ReadItems(u32 slot, DevInfoItems* it)
{
    if (QvErrorCode rc = FatCosGetDeviceId(slot, it->id, &it->idLen)) return rc;
    u32 labelLen = sizeof it->label;  // the label (at most 32 bytes) zero-padded
    if (QvErrorCode rc = FatTokenGetTokenInfoRecord(slot, reinterpret_cast<char*>(it->label), &labelLen)) return rc;
    // The second word of the device-level PIN information, and the last word
    // of the context values (the device policy's word at 308).
    u32 remaining = 0;
    if (QvErrorCode rc = FatTokenGetDevPinInfo(slot, 1, nullptr, &remaining, nullptr)) return rc;
    std::memcpy(it->pinRemaining, &remaining, 4);
    u8 values[FAT_CTX_VALUES_SIZE];
    if (QvErrorCode rc = FatTokenGetCtxValues(slot, values)) return rc;
    std::memcpy(it->policyWord, values + FAT_CTX_VALUES_SIZE - 4, 4);
    return 0;
}

}  // namespace

// On entry *length is the room in out, on return the encoded size. A null out asks for the size
// alone. A buffer that is too small also reports the size needed, so the caller can retry.
QvErrorCode GetDevInfoTlv(u32 slot, u32, u32 kind, u8* out, u16* length)
{
    if (!length) return QV_ERR_INVALID_PARAM;
    if (!KindGivesTlv(kind)) {
        *length = 0;
        return 0;
    }
    DevInfoItems items;
    if (QvErrorCode rc = ReadItems(slot, &items)) return rc;
    const struct {
        u32 tag;
        const u8* value;
        u32 n;
    } rows[] = {
        {FAT_DEVTLV_ID, items.id, items.idLen},
        {FAT_DEVTLV_LABEL, items.label, sizeof items.label},
        {FAT_DEVTLV_PIN, items.pinRemaining, sizeof items.pinRemaining},
        {FAT_DEVTLV_POLICY, items.policyWord, sizeof items.policyWord},
    };
    BlkTlvCodecTag* codec = nullptr;
    if (QvErrorCode rc = QvTlvCodecCreate(TlvParse, TlvTag, TlvLen, &codec)) return rc;
    BlkTlvNodeTag* head = nullptr;
    QvErrorCode rc = 0;
    for (const auto& row : rows) {
        BlkTlvNodeTag* node = nullptr;
        rc = QvTlvTreeNew(codec, row.tag, row.n, row.value, &node);
        if (rc == 0 && head) rc = QvTlvTreeAddSibling(codec, head, node);
        // The failed node is released here; those already linked hang from head and are released
        // at the end.
        if (rc) {
            QvTlvTreeFree(&node);
            break;
        }
        if (!head) head = node;
    }
    u32 size = 0;
    if (rc == 0) rc = QvTlvTreeFlat(codec, head, nullptr, &size);
    // The size is returned through a u16, so 65536 would come back as 0. Checking before the
    // second pass means nothing has been written yet.
    if (rc == 0 && size > 0xFFFF) rc = QV_ERR_INVALID_DATA;
    if (rc == 0 && out && *length < size) rc = QV_ERR_BUFFER_TOO_SMALL;
    if (rc == 0 && out) rc = QvTlvTreeFlat(codec, head, out, &size);
    if (rc == 0 || rc == QV_ERR_BUFFER_TOO_SMALL) *length = static_cast<u16>(size);
    QvTlvTreeFree(&head);
    QvTlvCodecFree(codec);
    return rc;
}

// ---- text fields -----------------------------------------------------------------------------------------

QvErrorCode FatCopyTruncated(const void* source, u32 sourceLength, void* out, u32* length)
{
    // A null source is accepted only together with length 0.
    if (!length || (!source && sourceLength)) return QV_ERR_INVALID_PARAM;
    // Saved first because QvGetReturnData gets length itself and may change it.
    const u32 room = *length;
    const QvErrorCode rc = QvGetReturnData(source, sourceLength, out, length);
    // The cut copy still returns QV_ERR_BUFFER_TOO_SMALL, so callers can tell it from a whole one.
    // A 40-byte source with room for 32 gives 32 bytes, *length 32 and that code; no terminator is
    // added.
    if (rc == QV_ERR_BUFFER_TOO_SMALL && out) {
        std::memcpy(out, source, room);
        *length = room;
    }
    return rc;
}

// ---- edition classifiers -----------------------------------------------------------------------------------

namespace {

enum Field : u8 { kA, kB, kC, kD };
struct CharRule {
    const char* chars;
    Field field;
    u8 value;
};
// One serial-number pattern: the prefix selects the row, then the single character at index at
// selects the rule. That index need not follow the prefix directly: "73104" ends at index 4 but
// index 6 decides.
struct EditionRow {
    const char* prefix;
    u32 customer;
    u32 at;            // the deciding character, 0-based
    bool setsD;        // d = 1 besides
    CharRule rules[6];  // the first whose characters hold it; none: b = 1
};
// For example "TRUSMV4" sets c to 1, and "9461" with '3' at index 5 sets both c and d to 1. No
// prefix begins another, so at most one row can match.
constexpr EditionRow kEditions[] = {
    {"73104", 0x444C514B, 6, false,
     {{"012345678", kA, 1}, {"ABYZ", kA, 0x11}, {"CDWX", kB, 0x11}, {"EFUV", kC, 0x11}}},
    {"9461", 0x54524E57, 5, true, {{"1", kA, 1}, {"3", kC, 1}}},
    {"TRUSMV", 0x4A454650, 6, false,
     {{"019", kA, 1}, {"23A", kB, 1}, {"45B", kC, 1}, {"CF", kA, 0x11}, {"DG", kB, 0x11}, {"EH", kC, 0x11}}},
};

struct ProductRow {
    u16 product;
    u32 customer;
};
constexpr ProductRow kProducts[] = {{0xD00C, 0x444C514B}, {0xD015, 0x4A454650}, {0xD008, 0x54524E57}};

// The conditional yields the member itself, so the assignment writes straight into e.
void SetField(BlkFatEditionTag* e, Field f, u8 v) { (f == kA ? e->a : f == kB ? e->b : f == kC ? e->c : e->d) = v; }

}  // namespace

// Only the fields a match decides are written, and an identification without a known prefix
// returns 0 with edition untouched. The caller must therefore initialise it.
QvErrorCode FatClassifyBySerial(u32 slot, BlkFatEditionTag* edition)
{
    if (!edition) return QV_ERR_INVALID_PARAM;
    u8 id[32];
    u32 n = sizeof id;
    if (QvErrorCode rc = FatCosGetDeviceId(slot, id, &n)) return rc;
    for (const EditionRow& row : kEditions) {
        const u32 p = static_cast<u32>(std::strlen(row.prefix));
        if (n < p || std::memcmp(id, row.prefix, p) != 0) continue;
        edition->customer = row.customer;
        if (row.setsD) edition->d = 1;
        // An identification that ends before the deciding character takes
        // the default, as any character no rule names.
        const char ch = row.at < n ? static_cast<char>(id[row.at]) : '\0';
        // Unused rule slots have null chars. The test of ch is needed too, because strchr finds
        // the terminating zero of any string and would match the first rule.
        for (const CharRule& r : row.rules)
            if (r.chars && ch && std::strchr(r.chars, ch)) {
                SetField(edition, r.field, r.value);
                return 0;
            }
        edition->b = 1;
        return 0;
    }
    return 0;
}

// The product number alone decides, giving the same customer values as kEditions. An unlisted
// product succeeds with code 0.
QvErrorCode FatClassifyByProduct(u32 slot, u32* code)
{
    if (!code) return QV_ERR_INVALID_PARAM;
    u16 vendor = 0, product = 0;
    if (QvErrorCode rc = FatCosGetUsbIds(slot, &vendor, &product)) return rc;
    *code = 0;
    for (const ProductRow& r : kProducts)
        if (r.product == product) *code = r.customer;
    return 0;
}
