// The signature functions' own tables, shared with their tests.
#pragma once
#include "common/QvTypes.h"

// What an RSA signing input holds: a DER DigestInfo (the hash id and the
// digest after the prefix), MD5 || SHA-1 (36 bytes), an SM3 digest (32
// bytes), or data to be padded as it stands (QV_HASH_RAW).
struct SkfDigestInfo {
    u32 hashId;
    const u8* digest;
    u32 digestLen;
};
u32 SkfParseDigestInfo(const u8* in, u32 len, SkfDigestInfo* out);

// An SGD signature algorithm: key type (1 RSA, 2 SM2) and hash id;
// SAR_NOTSUPPORTYETERR for others.
u32 SkfSignAlgToSlot(u32 sgdAlg, u32* keyType, u32* hashId);
