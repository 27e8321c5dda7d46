// Session keys of the FAT driver: 16 records per process in the driver
// context.  A key the host holds is handed to the card with each operation
// (through the secure channel) or, for three-key triple DES, run on the host;
// a card-held key is named by its card handle.  Multi-part operations keep
// partial blocks in the record, so the card only ever sees whole blocks.
// Card hashing and the files created and listed by name live here too.
#pragma once
#include <cstddef>

#include "crypto/QvSymm.h"
#include "drivers/fat/FatImage.h"
#include "slot/QvTokenFunList.h"

#pragma pack(push, 1)
struct FatSKeyRecord {
    u32 flags;  // bit 0 in use, bit 1 operation started
    u32 app;
    u32 owner;  // container index
    u32 alg;    // QvSymmAlgId
    u32 keyLen; // 0: the key is held by the card
    u8 key[128];
    u32 mac;      // 1: a MAC operation
    u32 encrypt;  // 1 encrypt, 0 decrypt
    BlkSymmCtxTag* host;  // host streaming context, or null
    u32 padding;  // 1: PKCS#7 block padding
    u32 pending;
    u8 pendingData[128];
    u32 cardHandle;  // its low byte is the card's key reference
};
#pragma pack(pop)
static_assert(sizeof(FatSKeyRecord) == 304, "a session-key record is 304 bytes");
static_assert(offsetof(FatSKeyRecord, key) == 20 && offsetof(FatSKeyRecord, mac) == 148 &&
                  offsetof(FatSKeyRecord, host) == 156 && offsetof(FatSKeyRecord, padding) == 164 &&
                  offsetof(FatSKeyRecord, pendingData) == 172 && offsetof(FatSKeyRecord, cardHandle) == 300,
              "FatSKeyRecord layout");
constexpr u32 FAT_SKEY_RECORDS = 16;
constexpr u32 FAT_SKEY_IN_USE = 1, FAT_SKEY_STARTED = 2;

// Record h - 1 of handle h (1..16), or null.
FatSKeyRecord* FatSKeyRecordOf(BlkFatTokenCtxTag* ctx, u32 handle);
// Frees a record's host context and wipes it (the context goes, or the key).
void FatSKeyWipe(FatSKeyRecord* record);

QvErrorCode FatTokenSKeyCreate(u32 slot, u8 app, u16 cnt, u32 alg, u32 usage, const BlkAsymKeyTag* wrapKey,
                               u8* wrapped, u32* wrappedLen, u32* handle);
QvErrorCode FatTokenSKeyExport(u32 slot, u8 app, u16 cnt, u32 handle, u32 alg, const BlkAsymKeyTag* wrapKey,
                               u8* wrapped, u32* wrappedLen);
// Kind 1 (desc->mode): a host key given in plain, into a free record among
// 2..16; kind 3: a key wrapped for the card, imported through hook slot 25
// (empty: QV_ERR_INVALID_DATA) and named by handle 1.  A container (cnt not
// 0xFFFF) must hold a private key of the description's usage (1 or 2).
QvErrorCode FatTokenSKeyImport(u32 slot, u8 app, u16 cnt, const BlkSKeyDescTag* desc, const u8* key, u32 length,
                               u32* handle);
// A key the card holds (kind 3 only), looked up through hook slot 26 (empty:
// QV_ERR_INVALID_DATA); it takes record 0 (handle 1), replacing an idle
// other card key there; one whose operation runs stays (SLOT_ERR_RANGE).
QvErrorCode FatTokenSKeyFind(u32 slot, u8 app, u16 cnt, const BlkSKeyDescTag* desc, u32* handle);
// SM2 key agreement with the card's key pair of the container and usage
// (SM2, else SLOT_ERR_MISSING).  The sponsor's first step answers its
// temporary public key and names the agreement by alg; the responder's step
// and the sponsor's second step keep the agreed key on the card in a free
// record among 2..16 (none: SLOT_ERR_NO_FREE), its handle out.
QvErrorCode FatTokenSm2KeyAgreeGenData(u32 slot, u8 app, u16 cnt, u32 usage, u32 alg, u32, const u8* id, u32 idLen,
                                       BlkAsymKeyTag* tempKey, u32* agreement);
QvErrorCode FatTokenSm2KeyAgreeGenDataAndKey(u32 slot, u8 app, u16 cnt, u32 usage, u32 alg, u32, const u8* id,
                                             u32 idLen, const BlkAsymKeyTag* sponsorKey,
                                             const BlkAsymKeyTag* sponsorTempKey, BlkAsymKeyTag* tempKey,
                                             const u8* sponsorId, const u32* sponsorIdLen, void*, u32* handle);
QvErrorCode FatTokenSm2KeyAgreeGenKey(u32 slot, u8 app, u16 cnt, u32 agreement, const u8* peer, u32 peerLen,
                                      const u8* id, u32 idLen, u32* handle);
QvErrorCode FatTokenSKeyDestroy(u32 slot, u8 app, u16 cnt, u32 handle);
QvErrorCode FatTokenSKeyOperationInit(u32 slot, u8 app, u16 cnt, u32 handle, const BlkSymmParamTag* param);
QvErrorCode FatTokenSKeyOperationUpdate(u32 slot, u8 app, u16 cnt, u32 handle, const u8* in, u32 inLen, u8* out,
                                        u32* outLen);
QvErrorCode FatTokenSKeyOperationFinal(u32 slot, u8 app, u16 cnt, u32 handle, u8* out, u32* outLen);

// Card hashing: hashAlg is the Slot layer's on-token code (FatHashIndexToCard).
QvErrorCode FatTokenHashInit(u32 slot, u32 hashAlg, u32, u32);
QvErrorCode FatTokenHashUpdate(u32 slot, u32 hashAlg, const u8* data, u32 len, u8* out, u32* outLen);
QvErrorCode FatTokenHashFinal(u32 slot, u32 hashAlg, const u8* data, u32 len, u8* out, u32* outLen);

// Files by name.  The name appender is shared with the container-name list:
// a name of 1..32 bytes goes as a NUL-terminated string at *used.
QvErrorCode FatTokenAppendName(const u8* name, u32 nameLen, char* names, u32 capacity, u32* used);
QvErrorCode FatTokenFileCreateViaName(u32 slot, const char* name, u32 size, u32 region, u32* fileId);
QvErrorCode FatTokenFileCreateViaNameEx(u32 slot, u8 app, const char* name, u32 size, u32 readRights,
                                        u32 writeRights, u32* fileId);
QvErrorCode FatTokenFileEnumName(u32 slot, u8 app, char* names, u32* len);
