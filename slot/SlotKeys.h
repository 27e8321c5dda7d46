// Records of the Slot functions on containers, key pairs, hash handles and
// signatures, and the conversions between them.  The records cross from the
// Slot layer into the token drivers (and from callers into the Slot layer),
// so their layouts are fixed here once.
#pragma once
#include <cstddef>

#include "common/QvArray.h"
#include "common/QvTypes.h"
#include "crypto/QvHash.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotApi.h"

struct BlkAsymKeyTag;
struct BlkSlotModelHooksTag;

// ---- how many containers an application holds ----------------------------------
// The longest name list of one application's containers (each name ended by
// NUL, then the closing NUL) that the library reads: the most one answer
// asked for with an extended Le carries.  A driver refuses to make a
// container that would make the list longer, so that every container it
// makes can be listed afterwards.
constexpr u32 SLOT_CNT_NAMES_MAX = 65536;
// The most containers such a list names (one-character names), and so the
// room a container listing needs to be read in one go.
constexpr u32 SLOT_CNT_LIST_MAX = SLOT_CNT_NAMES_MAX / 2;

// ---- container information (SlotCntGetInfo, the driver's CntGetInfo) --------
// Flags of a half.
constexpr u32 kCntHalfKeyPresent = 0x1;
constexpr u32 kCntHalfKeyUsable = 0x2;
constexpr u32 kCntHalfCertPresent = 0x4;

struct BlkSlotCntHalfTag {
    u32 flags;
    u32 keyType;     // the driver's code; the GM driver: 0 RSA, 1 SM2
    u32 keyBits;
    u32 certLen;
    u32 pubObjLen;   // attribute lengths of the key's three objects
    u32 priObjLen;
    u32 certObjLen;
};

struct BlkSlotCntInfoTag {
    char name[65];
    u32 nameLen;
    u32 reserved;
    BlkSlotCntHalfTag sign;      // key specification 2
    BlkSlotCntHalfTag exchange;  // key specification 1
};
static_assert(sizeof(BlkSlotCntInfoTag) == 132, "the container information record is 132 bytes");
static_assert(offsetof(BlkSlotCntInfoTag, nameLen) == 68, "BlkSlotCntInfoTag layout");
static_assert(offsetof(BlkSlotCntInfoTag, sign) == 76, "BlkSlotCntInfoTag layout");
static_assert(offsetof(BlkSlotCntInfoTag, exchange) == 104, "BlkSlotCntInfoTag layout");

// ---- the compact key-pair record of the older Slot entries ---------------------------
struct BlkSlotKeyPairTag {
    u32 keyType;  // 1 RSA, 2 SM2
    u32 keyLen;   // RSA modulus bytes (at most 256); SM2 32
    union {
        struct {
            u32 exponentLen;
            u8 exponent[256];
            u8 modulus[256];
            u8 privateExponent[256];
            u8 prime1[128];
            u8 prime2[128];
            u8 exponent1[128];
            u8 exponent2[128];
            u8 coefficient[128];
        } rsa;
        struct {
            u8 x[32];
            u8 y[32];
            u8 d[32];
        } sm2;
    };
};
static_assert(sizeof(BlkSlotKeyPairTag) == 1420, "the compact key-pair record is 1420 bytes");
static_assert(offsetof(BlkSlotKeyPairTag, rsa.modulus) == 268, "BlkSlotKeyPairTag layout");
static_assert(offsetof(BlkSlotKeyPairTag, rsa.prime1) == 780, "BlkSlotKeyPairTag layout");
static_assert(offsetof(BlkSlotKeyPairTag, sm2.x) == 8, "BlkSlotKeyPairTag layout");

// Compact -> wide; RSA longer than 256 bytes is refused.  Other key types
// copy nothing and succeed.
u32 SlotKeyPairToAsymKey(const BlkSlotKeyPairTag* in, BlkAsymKeyTag* out);
// Wide -> compact (the leading 256 or 128 bytes of each wide field).
u32 SlotAsymKeyToKeyPair(const BlkAsymKeyTag* in, BlkSlotKeyPairTag* out);

// ---- enveloped key pairs ---------------------------------------------------------
// What SlotCntEnvImportAsymKey* hand to the driver.  The SM2 ciphertexts are
// raw: C1 (x || y), then C3 and C2 in one order or the other.
constexpr u32 kEnvKeyKindSm2 = 128;
struct BlkSlotEnvelopeTag {
    u32 algorithm;  // wrapping cipher; bit 31 a flag for the driver
    u32 keyKind;    // 128 SM2; the RSA kinds are the driver's
    const u8* wrappedKey;
    u32 wrappedKeyLen;
    const u8* encryptedPriKey;
    u32 encryptedPriKeyLen;
};
static_assert(offsetof(BlkSlotEnvelopeTag, wrappedKey) == 8, "BlkSlotEnvelopeTag layout");
static_assert(offsetof(BlkSlotEnvelopeTag, encryptedPriKey) == 24, "BlkSlotEnvelopeTag layout");

// SM2 ciphertext orders.  toC1C3C2 non-zero turns C1 C2 C3 into C1 C3 C2,
// zero the reverse.  n at least 96; out must not overlap in.
u32 SlotSm2CipherReorder(const u8* in, u32 n, u32 toC1C3C2, u8* out);


// ---- hash handles ------------------------------------------------------------------------
// One record of a slot's hash-handle list.  The list copies the record on
// insertion and frees it (kept data and host hash with it) on removal.
struct BlkSlotHashTag {
    u32 handle;        // slot id << 24 | 24-bit id
    u32 alg;           // 1..6 on-token hash; QV_HASH_RAW; any other host hash id
    QvHashHandle hash;
    BlkArrayTag* kept; // every byte hashed so far, NULL once dropped
    u32 finished;
    u8 value[512];
    u32 signReady;
    BlkSignDescTag desc;
    u8 pending[128];   // on-token hashing: bytes short of a block
    u32 pendingLen;
    u32 finalSent;
};

// The list callbacks (the slot's list is made with them at attach; the
// comparison of handles lives with the slot context).
void* SlotHashRecordCopy(void* record);
void SlotHashRecordFree(void* record);
int SlotHashRecordCompare(void* record, void* key);

// Settles what a signature covers (mode: the driver's sign mode; flag: keep
// DER data as given).  Exposed for tests of the host/token split.
u32 SlotHashFinishForSign(u32 slot, BlkSlotHashTag* rec, const BlkAsymKeyTag* key, u32 mode, u32 flag);

// ---- the Slot functions of the family --------------------------------------------------------

QV_EXPORT u32 SlotCntFind(u32 appHandle, const char* name, u32* cntHandle);
QV_EXPORT u32 SlotCntCreate(u32 appHandle, const char* name, u32* cntHandle);
QV_EXPORT u32 SlotCntDelete(u32 cntHandle, u32 what);
QV_EXPORT u32 SlotCntList(u32 appHandle, u32* handles, u32* count);
QV_EXPORT u32 SlotCntListName(u32 appHandle, char* names, u32* length);
QV_EXPORT u32 SlotCntGetInfo(u32 cntHandle, BlkSlotCntInfoTag* info);
QV_EXPORT u32 SlotCntReadCert(u32 cntHandle, u32 spec, u8* cert, u32* length);
QV_EXPORT u32 SlotCntWriteCert(u32 cntHandle, u32 spec, const u8* cert, u32 length);
QV_EXPORT u32 SlotCntCheckKeypairMatch(u32 cntHandle, u32 spec, const BlkAsymKeyTag* key);
QV_EXPORT u32 SlotCntGetDevSignature(u32 cntHandle, u32 value, void* record, void* extra1, void* extra2);

QV_EXPORT u32 SlotCntGenKey(u32 cntHandle, u32 spec, u32 keyType, u32 keyBits, u32 flags, void* extra);
QV_EXPORT u32 SlotCntReadPubKey(u32 cntHandle, u32 spec, BlkSlotKeyPairTag* key);
QV_EXPORT u32 SlotCntReadPubKey2(u32 cntHandle, u32 spec, BlkAsymKeyTag* key);
QV_EXPORT u32 SlotCntReadEncryptedPubKey(u32 appHandle, const void* record, u32 value, u8* out, u32* length);
QV_EXPORT u32 SlotCntWritePubKey(u32 cntHandle, u32 spec, const BlkSlotKeyPairTag* key);
QV_EXPORT u32 SlotCntWritePriKey(u32 cntHandle, u32 spec, const BlkSlotKeyPairTag* key);
QV_EXPORT u32 SlotCntWriteAsymKey(u32 cntHandle, u32 spec, u32 publicOnly, const BlkAsymKeyTag* key);
QV_EXPORT u32 SlotGenTempAsymKey2(u32 slot, u32 keyType, u32 keyBits, BlkAsymKeyTag* key);
QV_EXPORT u32 SlotGenTempAsymKey(u32 slot, u32 keyType, u32 keyBits, BlkSlotKeyPairTag* key);
QV_EXPORT u32 SlotCntEnvImportAsymKey2(u32 cntHandle, u32 spec, u32 usage, const BlkSlotEnvelopeTag* env,
                                       const BlkAsymKeyTag* pubKey);
QV_EXPORT u32 SlotCntEnvImportAsymKeyWithKeySpec(u32 cntHandle, u32 spec, u32 usage, const BlkSlotEnvelopeTag* env,
                                                 const BlkSlotKeyPairTag* pubKey);
QV_EXPORT u32 SlotCntEnvImportAsymKey(u32 cntHandle, u32 usage, const BlkSlotEnvelopeTag* env,
                                      const BlkSlotKeyPairTag* pubKey);
QV_EXPORT u32 SlotCntEnc(u32 cntHandle, u32 spec, u32 alg, const u8* in, u32 inLen, u8* out, u32* outLen);
QV_EXPORT u32 SlotCntDec(u32 cntHandle, u32 spec, u32 alg, const u8* in, u32 inLen, u8* out, u32* outLen);
// Internal: mode 1 reads, 2 writes the public key, 3 writes the key pair.
u32 SlotCntAccessKeyPair(u32 cntHandle, u32 spec, BlkAsymKeyTag* key, u32 mode);

QV_EXPORT u32 SlotHashInit(u32 slot, u32 alg, u32* hashHandle);
QV_EXPORT u32 SlotHashData(u32 hashHandle, const u8* data, u32 len, u32 final);
QV_EXPORT u32 SlotHashGetValue(u32 hashHandle, u8* out, u32* len);
QV_EXPORT u32 SlotHashSetValue(u32 hashHandle, const u8* value);
QV_EXPORT u32 SlotHashGetDataType(u32 hashHandle, u32* type);
QV_EXPORT u32 SlotHashRelease(u32 hashHandle);
QV_EXPORT u32 SlotCntSignHash(u32 cntHandle, u32 spec, u32 hashHandle, u8* sig, u32* sigLen, void* extra1,
                              void* extra2);
QV_EXPORT u32 SlotVerifySignHash2(u32 slot, const BlkAsymKeyTag* key, u32 hashHandle, const u8* sig, u32 sigLen);
QV_EXPORT u32 SlotVerifySignHash(u32 slot, const BlkSlotKeyPairTag* key, u32 hashHandle, const u8* sig, u32 sigLen);
