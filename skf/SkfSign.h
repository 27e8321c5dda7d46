// The signature functions' own tables, shared with their tests.
#pragma once
#include "common/QvTypes.h"
#include "skf/SkfTypes.h"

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

// Two forms the product keeps beside the exported ones (nothing exported
// reaches them).
//
// SKF_RSASignData on a copy of the input (at most 512 bytes, else
// SAR_INVALIDPARAMERR), handing raw data (no DigestInfo) to the token as it
// stands instead of padded: such data may be as long as the modulus.
ULONG QvSKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);
// QvSKF_RSADecrypt whose mode word for the token's private-key operation is
// asked of the model hook pfnRsaPriKeyEncrypt (1, a decryption, without the
// hook); a hook that refuses ends the call with its code, the token unasked.
ULONG QvSKF_Ex_RsaPriKeyEncrypt(HCONTAINER hContainer, ULONG ulKeySelector, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                                ULONG* pulOutLen);
