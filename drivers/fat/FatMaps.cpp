// The FAT-COS algorithm maps.
#include "drivers/fat/FatMaps.h"

#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"

namespace {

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

constexpr u32 kHashIndexMax = 15;

}  // namespace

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

QvErrorCode FatHashAlgToCard(u32 family, u32 hashAlg, u8* code)
{
    for (const HashRow& r : kSignHash) {
        if (r.family != family || r.hash != hashAlg) continue;
        if (code) *code = r.code;
        return 0;
    }
    return SLOT_ERR_PARAM;
}

QvErrorCode FatHashIndexToCard(u32 index, u8* card)
{
    if (index > kHashIndexMax || index == 1 || index == 2) return SLOT_ERR_PARAM;
    // 0 -> C1; from 3 on the card's codes run C2, C3 ... in order.
    const u32 b = index == 0 ? 0xC1 : 0xC2 + (index - 3);
    if (card) *card = static_cast<u8>(b);
    return 0;
}
