// The mechanism tables as data, and the lookups over them.
#include "p11_mech.h"

#include <cstring>

namespace {

constexpr CK_FLAGS kKeyPairGen = CKF_HW | CKF_GENERATE_KEY_PAIR;  // 0x10001
constexpr CK_FLAGS kKeyGen = CKF_HW | CKF_GENERATE;               // 0x8001
constexpr CK_FLAGS kKeyGenSoft = CKF_GENERATE | CKF_HW;           // listed as 0x8001 too
constexpr CK_FLAGS kRsaAll = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                             CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;  // 0x67B01
constexpr CK_FLAGS kSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;          // 0x2801
constexpr CK_FLAGS kCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;  // 0x60301
constexpr CK_FLAGS kDigest = CKF_HW | CKF_DIGEST;                                          // 0x401
constexpr CK_FLAGS kDerive = CKF_HW | CKF_DERIVE;                                          // 0x80001

// A changed flag combination stops the build here instead of silently altering what applications
// are told. For example, kCipher is 0x1 | 0x100 | 0x200 | 0x20000 | 0x40000 = 0x60301.
static_assert(kKeyPairGen == 0x10001 && kKeyGen == 0x8001 && kRsaAll == 0x67B01 && kSignVerify == 0x2801 &&
                  kCipher == 0x60301 && kDigest == 0x401 && kDerive == 0x80001,
              "the flag words the tables announce");

}  // namespace

// Each row holds the type, the smallest and largest key size, and the flags. Row order is the
// order P11MechList reports. The row count must equal kP11StdMechanismCount: an extra row does not
// compile, while a missing one leaves a zeroed row at the end, whose type 0 is the value of
// CKM_RSA_PKCS_KEY_PAIR_GEN and would be listed a second time.
const BlkP11MechanismTag gs_blkP11StdMechanisms[kP11StdMechanismCount] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {1024, 4096, kKeyPairGen}},
    {CKM_GENERIC_SECRET_KEY_GEN, {0, 256, kKeyGen}},
    {CKM_DES_KEY_GEN, {0, 0, kKeyGenSoft}},
    {CKM_DES3_KEY_GEN, {0, 0, kKeyGenSoft}},
    {CKM_DES2_KEY_GEN, {0, 0, kKeyGenSoft}},
    {CKM_RSA_PKCS, {1024, 4096, kRsaAll}},
    {CKM_RSA_X_509, {1024, 4096, kRsaAll}},
    {CKM_MD2_RSA_PKCS, {1024, 4096, kSignVerify}},
    {CKM_MD5_RSA_PKCS, {1024, 4096, kSignVerify}},
    {CKM_SHA1_RSA_PKCS, {1024, 4096, kSignVerify}},
    {CKM_SHA256_RSA_PKCS, {1024, 4096, kSignVerify}},
    {CKM_SHA384_RSA_PKCS, {1024, 4096, kSignVerify}},
    {CKM_SHA512_RSA_PKCS, {1024, 4096, kSignVerify}},
    {CKM_DES_ECB, {0, 0, kCipher}},
    {CKM_DES_CBC, {0, 0, kCipher}},
    {CKM_DES_CBC_PAD, {0, 0, kCipher}},
    {CKM_DES3_ECB, {0, 0, kCipher}},
    {CKM_DES3_CBC, {0, 0, kCipher}},
    {CKM_DES3_CBC_PAD, {0, 0, kCipher}},
    {CKM_SHA_1, {0, 0, kDigest}},
    {CKM_SHA_1_HMAC, {0, 0, kSignVerify}},
    {CKM_SHA_1_HMAC_GENERAL, {0, 0, kSignVerify}},
    {CKM_SHA256, {0, 0, kDigest}},
    {CKM_SHA256_HMAC, {0, 0, kSignVerify}},
    {CKM_SHA256_HMAC_GENERAL, {0, 0, kSignVerify}},
    {CKM_SHA384, {0, 0, kDigest}},
    {CKM_SHA384_HMAC, {0, 0, kSignVerify}},
    {CKM_SHA384_HMAC_GENERAL, {0, 0, kSignVerify}},
    {CKM_SHA512, {0, 0, kDigest}},
    {CKM_SHA512_HMAC, {0, 0, kSignVerify}},
    {CKM_SHA512_HMAC_GENERAL, {0, 0, kSignVerify}},
    {CKM_MD2, {0, 0, kDigest}},
    {CKM_MD2_HMAC, {0, 0, kSignVerify}},
    {CKM_MD2_HMAC_GENERAL, {0, 0, kSignVerify}},
    {CKM_MD5, {0, 0, kDigest}},
    {CKM_MD5_HMAC, {0, 0, kSignVerify}},
    {CKM_MD5_HMAC_GENERAL, {0, 0, kSignVerify}},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, {48, 48, kKeyGenSoft}},
    {CKM_SSL3_MASTER_KEY_DERIVE, {48, 48, kDerive}},
    {CKM_SSL3_KEY_AND_MAC_DERIVE, {48, 48, kDerive}},
    {CKM_SSL3_MD5_MAC, {384, 384, kSignVerify}},
    {CKM_SSL3_SHA1_MAC, {384, 384, kSignVerify}},
    {CKM_AES_KEY_GEN, {0, 0, kKeyGenSoft}},
    {CKM_AES_ECB, {0, 0, kCipher}},
    {CKM_AES_CBC, {0, 0, kCipher}},
    {CKM_AES_CBC_PAD, {0, 0, kCipher}},
};

// Type words are filled from the vendor numbers at load (P11MechTableFill).
BlkP11MechanismTag gs_blkP11Mechanisms[kP11VendorMechanismCount] = {
    {0, {0, 0, kKeyGenSoft}},     // B16 key generation
    {0, {16, 16, kCipher}},       // B16 ECB
    {0, {16, 16, kCipher}},       // B16 CBC
    {0, {16, 16, kCipher}},       // B16 CBC with padding
    {0, {16, 16, kCipher}},       // B16 extra mode
    {0, {32, 32, kKeyGenSoft}},   // B32 key generation
    {0, {32, 32, kCipher}},       // B32 ECB
    {0, {32, 32, kCipher}},       // B32 CBC
    {0, {32, 32, kCipher}},       // B32 CBC with padding
    {0, {0, 0, kDigest}},         // SM3
    {0, {0, 0, kKeyPairGen}},     // SM2 key pair generation
    {0, {256, 256, kSignVerify}}, // SM2 with SM3
    {0, {256, 256, kSignVerify}}, // SM2 signature
    {0, {256, 256, kCipher}},     // SM2 encryption
    {0, {256, 256, kCipher}},     // SM2 encryption, second form
};

// Must stay defined above gs_fillAtLoad: objects of one source file are initialised in order of
// definition, and that constructor reads these numbers.
BlkP11VendorNumbersTag gs_blkP11VendorNumbers;

// Replaces all the vendor numbers at once from a configuration record; a record of size 0 leaves
// the current ones in force. Only the numbers change: the types in gs_blkP11Mechanisms stay as
// they were until P11MechTableFill runs again.
void P11VendorNumbersApply(const BlkP11VendorConfigTag& record)
{
    if (record.size == 0) return;
    CK_ULONG values[kP11VendorNumberCount];
    for (size_t i = 0; i < kP11VendorNumberCount; ++i) {
        u32 v;
        // The record stores 4-byte values, so number i sits 4 * i bytes into values (number 3 at
        // byte 12). Copying by memcpy avoids any demand on alignment.
        memcpy(&v, reinterpret_cast<const u8*>(&record) + offsetof(BlkP11VendorConfigTag, values) + 4 * i, 4);
        values[i] = v;  // zero-extended
    }
    // Relies on BlkP11VendorNumbersTag being nothing but CK_ULONG members, in the same order as
    // the record's values.
    memcpy(&gs_blkP11VendorNumbers, values, sizeof values);
}

// Run once per load: kept with the library's other start-up code (cold).
__attribute__((cold)) void P11MechTableFill()
{
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    // Position is the only link between a number and its row: sm3 at index 9 must meet the SM3
    // digest row, and sm2EncryptAlt at 14 the last one. Reorder both together, or a type is
    // announced with another mechanism's sizes and flags.
    const CK_MECHANISM_TYPE types[kP11VendorMechanismCount] = {
        v.b16KeyGen, v.b16Ecb,  v.b16Cbc,       v.b16CbcPad, v.b16Extra,   v.b32KeyGen,  v.b32Ecb,     v.b32Cbc,
        v.b32CbcPad, v.sm3,     v.sm2KeyPairGen, v.sm2Sm3Sign, v.sm2Sign, v.sm2Encrypt, v.sm2EncryptAlt};
    for (CK_ULONG i = 0; i < kP11VendorMechanismCount; ++i) gs_blkP11Mechanisms[i].type = types[i];
}

namespace {
// The vendor table is filled when the library is loaded, before any call.
struct FillAtLoad {
    FillAtLoad() { P11MechTableFill(); }
} gs_fillAtLoad;
}  // namespace

// Compares with the vendor numbers themselves rather than the vendor table, so a type can be known
// here although P11MechInfo has no entry for it.
CK_RV P11MechIsKnown(CK_MECHANISM_TYPE type)
{
    for (const BlkP11MechanismTag& m : gs_blkP11StdMechanisms)
        if (m.type == type) return CKR_OK;
    // A type that is not one of the table's but equals a configured vendor
    // number is known too: the B32 extra mode has no table entry.
    const BlkP11VendorNumbersTag& v = gs_blkP11VendorNumbers;
    const CK_MECHANISM_TYPE vendor[] = {v.b16KeyGen, v.b16Ecb, v.b16Cbc, v.b16CbcPad, v.b16Extra, v.b32KeyGen,
                                        v.b32Ecb, v.b32Cbc, v.b32CbcPad, v.b32Extra, v.sm3, v.sm2KeyPairGen,
                                        v.sm2Sm3Sign, v.sm2Sign, v.sm2Encrypt, v.sm2EncryptAlt};
    // A number of 0 stands for no mechanism and is passed over.
    for (CK_MECHANISM_TYPE t : vendor)
        if (t != 0 && t == type) return CKR_OK;
    return CKR_MECHANISM_INVALID;
}

// Counted afresh on each call, since refilling the table can change which rows have a type. The
// result lies between 0 and 15.
CK_ULONG P11MechVendorCount()
{
    CK_ULONG n = 0;
    for (const BlkP11MechanismTag& m : gs_blkP11Mechanisms)
        if (m.type != 0) ++n;
    return n;
}

// On entry *count is the room in list, on return the number of types written or needed. With 15
// types set and room for 10, nothing is written, *count becomes 15 and the call fails. Unlike
// P11MechList, a null list is not taken as a question for the length.
CK_RV P11MechVendorList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (!count) return CKR_ARGUMENTS_BAD;
    const CK_ULONG need = P11MechVendorCount();
    if (*count < need) {
        *count = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG n = 0;
    // Rows without a type are skipped and the rest close up, so list has no gaps and n ends equal
    // to need.
    for (const BlkP11MechanismTag& m : gs_blkP11Mechanisms)
        if (m.type != 0) list[n++] = m.type;
    *count = n;
    return CKR_OK;
}

CK_RV P11MechVendorInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    // Without the test for 0, a query for type 0 would match a row that has no number. *info is
    // written only on a match.
    for (const BlkP11MechanismTag& m : gs_blkP11Mechanisms)
        if (m.type != 0 && m.type == type) {
            *info = m.info;
            return CKR_OK;
        }
    return CKR_MECHANISM_INVALID;
}

// A vendor number that equals a standard type is answered from the standard table, because that
// one is searched first.
CK_RV P11MechInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    for (const BlkP11MechanismTag& m : gs_blkP11StdMechanisms)
        if (m.type == type) {
            *info = m.info;
            return CKR_OK;
        }
    return P11MechVendorInfo(type, info);
}

CK_ULONG P11MechCount() { return kP11StdMechanismCount + P11MechVendorCount(); }

// A null list asks only for the length; count itself must not be null. With every vendor number
// set, need is 46 + 15 = 61, and room for 60 is refused before anything is written.
CK_RV P11MechList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    const CK_ULONG need = P11MechCount();
    if (!list) {
        *count = need;
        return CKR_OK;
    }
    if (*count < need) {
        *count = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < kP11StdMechanismCount; ++i) list[i] = gs_blkP11StdMechanisms[i].type;
    // The vendor part is told exactly the room it needs, here 61 - 46 = 15, not what the caller
    // has left. It therefore fits as long as the vendor table does not change between the count
    // and the copy.
    CK_ULONG vendor = need - kP11StdMechanismCount;
    const CK_RV rc = P11MechVendorList(list + kP11StdMechanismCount, &vendor);
    *count = kP11StdMechanismCount + vendor;
    return rc;
}
