// The PKCS#11 types every module of the provider shares: the standard ones
// from p11-kit's pkcs11.h (declared here with default visibility, so that the
// C_* definitions of the provider are the library's exports), the vendor
// numbers of this product, and the vendor configuration record.
#pragma once
#include <cstddef>

#include "common/QvErrors.h"
#include "common/QvTypes.h"

#pragma GCC visibility push(default)
extern "C" {
#include <p11-kit/pkcs11.h>
}
#pragma GCC visibility pop

// The provider is built for LP64: CK_ULONG and the handles are 64 bits wide
// and the records that callers lay out follow from that.
static_assert(sizeof(CK_ULONG) == 8, "CK_ULONG is 64 bits on LP64");
static_assert(sizeof(CK_SESSION_HANDLE) == 8 && sizeof(CK_SLOT_ID) == 8, "handles are CK_ULONG");
static_assert(sizeof(CK_ATTRIBUTE) == 24, "CK_ATTRIBUTE is type, pointer, length");
static_assert(sizeof(CK_MECHANISM_INFO) == 24, "CK_MECHANISM_INFO is three words");
static_assert(sizeof(CK_SLOT_INFO) == 112, "CK_SLOT_INFO is 112 bytes");
static_assert(sizeof(CK_TOKEN_INFO) == 208, "CK_TOKEN_INFO is 208 bytes");
static_assert(sizeof(CK_INFO) == 88, "CK_INFO is 88 bytes");
static_assert(sizeof(CK_SESSION_INFO) == 32, "CK_SESSION_INFO is 32 bytes");
static_assert(offsetof(CK_TOKEN_INFO, flags) == 96 && offsetof(CK_TOKEN_INFO, utcTime) == 188, "CK_TOKEN_INFO layout");

// CK_RV values the provider produces that p11-kit names differently or not at all.
constexpr CK_RV CKR_P11_VENDOR_GENERIC = 0x80000000UL;  // internal failure without a finer code
constexpr CK_RV CKR_P11_KEY_USE_REFUSED = 0x00080000UL;  // key use refused until the factory PIN is changed

// Internal codes the provider itself reads.
constexpr u32 kP11KeyUseRefused = 0x60606001;  // key-use policy: change the factory PIN first
constexpr u32 kP11WrongPinBase = QV_SW_PIN_RETRY;   // card status 63Cx, x = tries left
constexpr u32 kP11HookMissing = QV_ERR_INVALID_DATA;
constexpr u32 kP11TokenNoObject = 0x15;  // the token adapter has no object the handle names

// The configurable vendor numbers, with their defaults.  Process-wide; written
// only inside C_Initialize under the global mutex (from the vendor
// configuration record), read under the same mutex.
struct BlkP11VendorNumbersTag {
    CK_MECHANISM_TYPE sm2KeyPairGen = 0x10009;
    CK_MECHANISM_TYPE sm2Sign = 0x10002;
    CK_MECHANISM_TYPE sm2Sm3Sign = 0x10004;
    CK_MECHANISM_TYPE sm2Encrypt = 0x10001;
    CK_MECHANISM_TYPE sm2EncryptAlt = 0x10003;
    CK_KEY_TYPE keySm2 = 0x10001;
    CK_ATTRIBUTE_TYPE attrSm2Curve = 0x10001;
    CK_ATTRIBUTE_TYPE attrSm2X = 0x10002;
    CK_ATTRIBUTE_TYPE attrSm2Y = 0x10003;
    CK_ATTRIBUTE_TYPE attrSm2Private = 0x10004;
    CK_ATTRIBUTE_TYPE attrSm2Bits = 0x10005;
    CK_MECHANISM_TYPE sm3 = 0x10005;
    CK_MECHANISM_TYPE b32KeyGen = 0x80000010;
    CK_MECHANISM_TYPE b32Ecb = 0x80000011;
    CK_MECHANISM_TYPE b32Extra = 0;
    CK_MECHANISM_TYPE b32Cbc = 0x80000012;
    CK_MECHANISM_TYPE b32CbcPad = 0x80000013;
    CK_KEY_TYPE keyB32 = 0x80000002;
    CK_MECHANISM_TYPE b16KeyGen = 0x80000000;
    CK_MECHANISM_TYPE b16Ecb = 0x80000001;
    CK_MECHANISM_TYPE b16Extra = 0x80000003;
    CK_MECHANISM_TYPE b16Cbc = 0x80000002;
    CK_MECHANISM_TYPE b16CbcPad = 0x8FFFFFFF;
    CK_KEY_TYPE keyB16 = 0x80000001;
    CK_ULONG further[6] = {0x10006, 0x10007, 0, 0x10008, 0, 0x10002};
};
// The numbers sit in the configuration record's order, one word each.
constexpr size_t kP11VendorNumberCount = 30;
static_assert(sizeof(BlkP11VendorNumbersTag) == kP11VendorNumberCount * sizeof(CK_ULONG),
              "one CK_ULONG per configurable number");

extern BlkP11VendorNumbersTag gs_blkP11VendorNumbers;

// The vendor configuration record a model hook may fill at C_Initialize:
// u32 reserved, u32 size word (non-zero: apply), 30 u32 values in the order
// of BlkP11VendorNumbersTag.
struct BlkP11VendorConfigTag {
    u32 reserved;
    u32 size;
    u32 values[kP11VendorNumberCount];
};
static_assert(sizeof(BlkP11VendorConfigTag) == 128, "the vendor configuration record is 128 bytes");
static_assert(offsetof(BlkP11VendorConfigTag, values) == 8, "values start at byte 8");

// Replaces every vendor number from a valid record (values copied with memcpy).
void P11VendorNumbersApply(const BlkP11VendorConfigTag& record);
