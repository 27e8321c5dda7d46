// Conversions between the library's key and ciphertext records and the
// GM/T 0016 blob structures, the symmetric-algorithm filter of session keys,
// and the device-state query, shared by the GM driver and the SKF provider.
// Results are GM/T 0016 codes (0x0A0000xx) because the SKF provider hands
// them straight to its callers.
#pragma once
#include <cstddef>

#include "common/QvTypes.h"
#include "slot/QvSgd.h"
#include "slot/QvTokenFunList.h"  // the ECC blobs of an enveloped key

struct BlkAsymKeyTag;

// The GM/T 0016 result codes of the converters; the SKF provider's list of
// codes (skf/SkfTypes.h) goes on from these.  The algorithm ids are in
// slot/QvSgd.h.
constexpr u32 SAR_OK = 0;
constexpr u32 SAR_FAIL = 0x0A000001;
constexpr u32 SAR_NOTSUPPORTYETERR = 0x0A000003;
constexpr u32 SAR_INVALIDPARAMERR = 0x0A000006;
constexpr u32 SAR_BUFFER_TOO_SMALL = 0x0A000020;

// Integers in host order, as the SKF interface hands them over; every value
// big-endian and right-aligned in its field.
struct BlkSkfRsaPublicKeyTag {
    u32 AlgID;
    u32 BitLen;
    u8 Modulus[256];
    u8 PublicExponent[4];
};
struct BlkSkfRsaPrivateKeyTag {
    u32 AlgID;
    u32 BitLen;
    u8 Modulus[256];
    u8 PublicExponent[4];
    u8 PrivateExponent[256];
    u8 Prime1[128];
    u8 Prime2[128];
    u8 Prime1Exponent[128];
    u8 Prime2Exponent[128];
    u8 Coefficient[128];
};
struct BlkSkfEccPrivateKeyTag {
    u32 BitLen;
    u8 PrivateKey[64];
};
static_assert(sizeof(BlkSkfRsaPublicKeyTag) == 268, "RSAPUBLICKEYBLOB");
static_assert(sizeof(BlkSkfRsaPrivateKeyTag) == 1164, "RSAPRIVATEKEYBLOB");
static_assert(sizeof(BlkSkfEccPrivateKeyTag) == 68, "ECCPRIVATEKEYBLOB");

// Size of a raw SM2 ciphertext's fixed part: x (32) || y (32) || hash (32).
constexpr u32 SKF_SM2_RAW_HEAD = 96;

// 0 and *out = id for DES, 3DES, SSF33, SM1 and SM4; 0x0A000003 otherwise.
u32 SkfCheckSymmAlgId(u32 symmAlg, u32* out);
// Raw x || y || hash || cipher of total length n into an ECCCIPHERBLOB with
// room for n - 96 cipher bytes.
u32 SkfRawEccCipherToBlob(const u8* raw, u32 n, BlkSkfEccCipherTag* blob);
// Back to raw; *length: capacity in, CipherLen + 96 out (size query on a NULL raw).
u32 SkfEccBlobToRawCipher(const BlkSkfEccCipherTag* blob, u8* raw, u32* length);
// By algorithm and private flag into the matching blob (zeroed to its size first).
u32 SkfKeyToBlob(const BlkAsymKeyTag* key, u32 algId, u32 withPrivate, void* blob);
// Writes 1 into the word and reports no change.
u32 SkfDeviceStateStub(u64* word);
