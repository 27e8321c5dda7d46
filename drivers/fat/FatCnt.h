// Containers, key records, certificates, user files and stored objects of a
// FAT token: the token-information and container-table files of the file
// system, the key pairs in card key files, certificates in the unit store,
// and the operations of the operations table that work on them.
#pragma once
#include <cstddef>

#include "common/QvErrors.h"
#include "drivers/fat/FatImage.h"
#include "slot/QvTokenFunList.h"

// ---- files of the file system ------------------------------------------------------------------
constexpr u16 FAT_FILE_TOKEN_INFO = 0xF001;
constexpr u16 FAT_FILE_CNT_TABLE = 0xF002;
constexpr u32 FAT_TOKEN_INFO_SIZE = 56;
constexpr u32 FAT_TOKEN_INFO_CNT_COUNT = 40;  // byte 40: container slots
constexpr u32 FAT_MAX_CONTAINERS = 8;
constexpr u32 FAT_CNT_NAME_MAX = 64;
constexpr u32 FAT_CACHE_TOKEN_INFO = 1u << 0, FAT_CACHE_CNT_TABLE = 1u << 1;  // image cache-flag bits

// ---- the container record (112 bytes) -------------------------------------------------------------
#pragma pack(push, 1)
// One key slot: bytes 0..2 say where the public key, the private key and the
// certificate are (bit 0 on the card, bit 1 as an object file).
struct BlkFatKeyRecTag {
    u8 pub;
    u8 pri;
    u8 cert;
    u8 sizeCode;   // RSA bits / 1024; 1 for SM2
    u8 sm2;        // 1 SM2, 0 RSA
    u8 number;     // key number k + 1 (files 0x8000 + k, 0x9000 + k); 0 none
    u8 certEntry;  // unit-table entry of the certificate, 1-based; 0 none
    u8 zero;
    u32 certLen;
};
// Object lengths of a usage: certificate, public key, private key.
struct BlkFatObjLensTag {
    u32 cert;
    u32 pub;
    u32 pri;
};
struct BlkFatCntRecTag {
    char name[FAT_CNT_NAME_MAX];  // zero-padded; a zero first byte marks a free slot
    BlkFatKeyRecTag sign;         // usage 2
    BlkFatObjLensTag lens1;       // usage 1
    BlkFatObjLensTag lens2;       // usage 2
    BlkFatKeyRecTag exch;         // usage 1
};
#pragma pack(pop)
static_assert(sizeof(BlkFatKeyRecTag) == 12 && offsetof(BlkFatKeyRecTag, certLen) == 8, "the key record is 12 bytes");
static_assert(sizeof(BlkFatCntRecTag) == 112, "the container record is 112 bytes");
static_assert(offsetof(BlkFatCntRecTag, sign) == 64 && offsetof(BlkFatCntRecTag, lens1) == 76 &&
                  offsetof(BlkFatCntRecTag, lens2) == 88 && offsetof(BlkFatCntRecTag, exch) == 100,
              "BlkFatCntRecTag layout");
constexpr u32 FAT_CNT_RECORD = sizeof(BlkFatCntRecTag);

// The key slot and object lengths of a usage: 2 the signature slot, any
// other value the exchange slot.
inline BlkFatKeyRecTag& FatCntKey(BlkFatCntRecTag& r, u32 usage) { return usage == 2 ? r.sign : r.exch; }
inline BlkFatObjLensTag& FatCntLens(BlkFatCntRecTag& r, u32 usage) { return usage == 2 ? r.lens2 : r.lens1; }

// Container-bound object ids: base + usage x 0x100 + the 0-based index.
constexpr u16 FAT_OBJ_CERT_BASE = 0x7000, FAT_OBJ_PUB_BASE = 0x5000, FAT_OBJ_PRI_BASE = 0x6000;

// ---- records of the device signature and the encrypted public-key export -----------------------------
// CntGetDevSignature's record (the Slot layer checks the mode word at byte
// 12).  Mode 1: the card signs fresh device data with the container's key
// pair, once the caller's public key matched it; hashAlg comes back as the
// hash the card used.  Modes 0 and 0x7000: one command signs device data
// and the caller's two data items with hashAlg (and, mode 0x7000, a second
// signature with hashAlg2).  The signatures have room for RSA-4096.
struct BlkFatDevSigRecTag {
    u32 hashAlg;              // QvHashAlgId; mode 1: out
    u32 hashAlg2;             // mode 0x7000
    u16 word2;                // modes 0, 0x7000: the request's last word, passed on
    u8 byte4;                 // and its spare byte
    u8 zero;
    u32 mode;                 // 0, 1 or 0x7000
    u32 publicKeyLen;         // mode 1: 64 (SM2 X || Y) or the RSA modulus length
    u8 publicKey[512];
    u32 data1Len;             // modes 0, 0x7000: at most 0xFFFF bytes
    const u8* data1;
    const u8* data2;          // at most 255 bytes
    u32 data2Len;
    u32 sigLen;               // out, as every length below
    u8 sig[512];
    u32 sig2Len;
    u8 sig2[512];
    u32 deviceDataLen;
    u8 deviceData[2048];      // what the card signed (mode 1) or its C2 item
};
static_assert(offsetof(BlkFatDevSigRecTag, mode) == 12 && offsetof(BlkFatDevSigRecTag, publicKey) == 20 &&
                  offsetof(BlkFatDevSigRecTag, data1) == 536 && offsetof(BlkFatDevSigRecTag, sig) == 560 &&
                  offsetof(BlkFatDevSigRecTag, sig2) == 1076 && offsetof(BlkFatDevSigRecTag, deviceData) == 1592 &&
                  sizeof(BlkFatDevSigRecTag) == 3640,
              "BlkFatDevSigRecTag layout");
constexpr u32 FAT_DEVSIG_MODE_CARD = 0, FAT_DEVSIG_MODE_PUBLIC = 1, FAT_DEVSIG_MODE_TWO = 0x7000;

// CntReadEncryptedPubKey's record: the (container, usage) pairs whose public
// keys the card exports, then the export request (FatCosReadEncryptedPubKey).
// The operation's value argument is the record's size in bytes.
constexpr u32 FAT_ENC_PUBKEY_MAX = 12;
struct BlkFatEncPubKeyListTag {
    u32 count;  // 1..12 (the Slot layer reads it first)
    struct {
        u32 container;  // 1-based
        u32 usage;      // 1 or 2
    } entries[FAT_ENC_PUBKEY_MAX];
    u32 mode;        // 0: the keys in plain; else enciphered
    u32 word;        // non-zero: under a key derived from word and extra
    u8 extra[15];
    u8 zero;
};
static_assert(offsetof(BlkFatEncPubKeyListTag, mode) == 100 && offsetof(BlkFatEncPubKeyListTag, extra) == 108 &&
                  sizeof(BlkFatEncPubKeyListTag) == 124,
              "BlkFatEncPubKeyListTag layout");

// ---- internal interfaces ----------------------------------------------------------------------------
// The cached copies in the image, loaded on first use.
QvErrorCode FatTokenLoadInfoFile(BlkFatTokenCtxTag* ctx);
QvErrorCode FatTokenLoadContainerTable(BlkFatTokenCtxTag* ctx, u8** table, u8** info);
// Context, table and the record of a used container (1-based); its 0-based
// index.  Outputs other than ctx may be NULL.
QvErrorCode FatTokenGetContainer(u32 slot, BlkFatTokenCtxTag** ctx, BlkFatCntRecTag* record, u32 container,
                                 u32* index);
// Stores a changed record: only the changed range goes to the card.
QvErrorCode FatTokenWriteContainer(BlkFatTokenCtxTag* ctx, u32 index, const BlkFatCntRecTag* record);
// The private-key file of a usage's key pair and the key type (0 RSA, 1 SM2).
QvErrorCode FatTokenGetKeyRef(u32 slot, u32 app, u32 container, u32 usage, u16* keyRef, u32* keyType);
// The same for a signing key, with the size of its signature: 64 bytes for
// SM2, the modulus length for RSA.
QvErrorCode FatTokenGetSignKey(u32 slot, u32 app, u32 container, u32 usage, u16* keyRef, u32* keyType,
                               u32* sigSize);
// Validity start (which 0) or end (1) of a certificate, shifted to UTC+8:
// YYYYMMDDHHMMSS (14 characters, the size-query rule).
QvErrorCode FatCertTimeToLocal(const u8* der, u32 derLen, u32 which, char* out, u32* length);
QvErrorCode FatTokenRecordCertInfo(u32 slot, u32 container, u32 usage);
// A free key number (0-based) for a usage: the whole range when the card
// shares its key area, else the half of the usage.
QvErrorCode FatTokenAllocKeyNumber(BlkFatTokenCtxTag* ctx, u32 usage, u32* keyNumber);
// File and object handles.
QvErrorCode FatFileHandleParse(BlkFatTokenCtxTag* ctx, u32 handle, u16* id, u32* region);
QvErrorCode FatObjectHandleParse(u32 expectedType, BlkFatTokenCtxTag* ctx, u32 handle, u16* id, u32* region,
                                 u32* type);
u32 FatObjectHandleContainer(BlkFatTokenCtxTag* ctx, u32 handle, u32* type, u32* container, u32* usage);

// ---- operations of the operations table --------------------------------------------------------------
QvErrorCode FatTokenCntGetId(u32 slot, u8 app, u16 cnt, u32* id);
QvErrorCode FatTokenCntList(u32 slot, u8 app, u32* list, u32* count);
QvErrorCode FatTokenCntListName(u32 slot, u8 app, char* names, u32* length);
QvErrorCode FatTokenCntFind(u32 slot, u8 app, const char* name, u32* cnt);
QvErrorCode FatTokenCntCreate(u32 slot, u8 app, const char* name, u32* cnt);
QvErrorCode FatTokenCntDelete(u32 slot, u8 app, u16 cnt, u32 what);
QvErrorCode FatTokenCntGenKey(u32 slot, u8 app, u16 cnt, u32 usage, u32 keyType, u32 keyBits, u32 param);
QvErrorCode FatTokenCntWriteCert(u32 slot, u8 app, u16 cnt, u32 usage, const u8* cert, u32 length);
QvErrorCode FatTokenCntReadCert(u32 slot, u8 app, u16 cnt, u32 usage, u8* cert, u32* length);
QvErrorCode FatTokenCntGetInfo(u32 slot, u8 app, u16 cnt, u8* record);
QvErrorCode FatTokenCntEnvImportAsymKey(u32 slot, u8 app, u16 cnt, u32 usage, u32 wrapUsage,
                                        const BlkSkfEnvelopedKeyTag* envelope, const BlkAsymKeyTag* pubKey);
QvErrorCode FatTokenCntReadPubKey(u32 slot, u8 app, u16 cnt, u32 usage, BlkAsymKeyTag* key);
QvErrorCode FatTokenCntWriteAsymKey(u32 slot, u8 app, u16 cnt, u32 usage, const BlkAsymKeyTag* key, u32 privatePart);
QvErrorCode FatTokenCntEnc(u32 slot, u8 app, u16 cnt, u32 usage, u8 final, u32 raw, const u8* in, u32 inLen, u8* out,
                           u32* outLen);
QvErrorCode FatTokenCntDec(u32 slot, u8 app, u16 cnt, u32 usage, u8 final, const u8* in, u32 inLen, u8* out,
                           u32* outLen);
// Signed by hook slot 27 when it holds a member, else by the card's sign
// command with the key's private-key file.
QvErrorCode FatTokenCntSignHash(u32 slot, u8 app, u16 cnt, u32 usage, u32 hashAlg, const u8* hash, u32 hashLen,
                                u32 rawData, u8* sig, u32* sigLen);
QvErrorCode FatTokenVerifySignHash(u32 slot, const BlkAsymKeyTag* key, u32 hashAlg, const u8* hash, u32 hashLen,
                                   const u8* sig, u32 sigLen);
QvErrorCode FatTokenCntGetSignMode(u32 slot, u8 app, u16 cnt, u32 usage, u32* mode);
QvErrorCode FatTokenCntCheckKeypairMatch(u32 slot, u8 app, u16 cnt, u32 usage, const BlkAsymKeyTag* key);
QvErrorCode FatTokenCntGetDevSignature(u32 slot, u8 app, u16 cnt, u32 usage, void* record);
QvErrorCode FatTokenCntReadEncryptedPubKey(u32 slot, u8 app, const void* record, u32 size, u8* out, u32* length);
QvErrorCode FatTokenGenTempAsymKey(u32 slot, u32 keyType, u32 keyBits, BlkAsymKeyTag* key);
QvErrorCode FatTokenObjectGetKeyPairId(u32 slot, u8 app, u16 cnt, u32 usage, u32* pubId, u32* priId, u32* certId);

// Selects any card file through the file system's select cache (no
// command when the card holds it selected already).
QvErrorCode FatTokenSelectFile(u32 slot, u16 id);
// The same selection under a second entry that no table names: an edition
// whose operations table points its select at it gets the first's
// behaviour, cache included.
QvErrorCode FatTokenSelectFile2(u32 slot, u16 id);
QvErrorCode FatTokenFileCreate(u32 slot, const void* record, u32 value);
QvErrorCode FatTokenFileDelete(u32 slot, u8 app, u32 handle);
QvErrorCode FatTokenFileFind(u32 slot, u16 id, u32* handle);
QvErrorCode FatTokenFileFindEx(u32 slot, u8 app, const char* name, u32* handle);
QvErrorCode FatTokenFileGetAttr(u32 slot, u32 handle, u8* record);
QvErrorCode FatTokenFileGetAttrEx(u32 slot, u8 app, u32 handle, u8* record);
QvErrorCode FatTokenFileRead(u32 slot, u8 app, u32 handle, u8* buffer, u32 offset, u32 length);
QvErrorCode FatTokenFileWrite(u32 slot, u8 app, u32 handle, const u8* data, u32 offset, u32 length);
QvErrorCode FatTokenFileEnum(u32 slot, u32 region, u32* list, u32* count);
QvErrorCode FatTokenFileGetName(u32 slot, u8 app, u32 handle, char* name, u32* length);
QvErrorCode FatTokenObjectList(u32 slot, u8 app, u32 objClass, u32* list, u32* count);
QvErrorCode FatTokenObjectFilter(u32 slot, u8 app, u32 type, u32* list, u32* count);
QvErrorCode FatTokenObjectRead(u32 slot, u8 app, u32 handle, u8* buffer, u32* length);
QvErrorCode FatTokenObjectWrite(u32 slot, u8 app, u32 handle, const u8* data, u32 length);
QvErrorCode FatTokenObjectCreate(u32 slot, u8 app, u32 type, u32 size, u32* handle);
QvErrorCode FatTokenObjectDelete(u32 slot, u8 app, u32 handle);
QvErrorCode FatTokenObjectGetCntHandle(u32 slot, u8 app, u32 handle, u16* cnt, u32* usage);
