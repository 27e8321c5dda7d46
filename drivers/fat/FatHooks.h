// The FAT driver's hook table: the card transport and every step a product
// edition may change, reached only through this read-only table.  An empty
// slot means "not available here": its callers answer QV_ERR_INVALID_DATA
// (QV_ERR_INVALID_DATA) without sending anything, unless the caller names a fallback.
// Slots whose members belong to the PIN, signing and edition operations stay
// empty until those operations are built; their callers already test them.
#pragma once
#include <cstddef>

#include "common/QvTypes.h"

struct BlkAsymKeyTag;
struct BlkInitTokenParamTag;
struct BlkSignDescTag;

using FatHookTransmit = u32 (*)(u32 slot, const u8* cmd, u32 len, u8* rsp, u32* rspLen);
using FatHookRead = u32 (*)(u32 slot, u8* out, u32* len);
using FatHookRandom = u32 (*)(u32 slot, int viaHook, u8* buf, u32 len);
using FatHookReadRecord = u32 (*)(u32 slot, u8* out, u32 len);
using FatHookPin = u32 (*)(u32 slot, const u8* pin, u32 len, u8* out, u32* outLen);
using FatHookConfirmSettings = u32 (*)(u32 slot, u32 kind, u32* timeout, u32* flag);
using FatHookDevInfoText = u32 (*)(u32 slot, u32 app, u32 flags, u8* text, u16* length);
using FatHookKeyGenPrecheck = u32 (*)(u32 slot, u32 container, u32 alg, u32 bits, u32 param, u32* usage);
using FatHookRefresh = u32 (*)(u32 value, const void* uiBlock);
using FatHookVerify = u32 (*)(u32 slot, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig,
                              u32 sigLen);
// PIN commands (slots 7 to 9): the whole command proving pin for card
// reference ref, built into cmd (capacity in *cmdLen, length out).
using FatHookPinCmd = u32 (*)(u32 slot, u32 ref, const u8* pin, u32 len, u8* cmd, u32* cmdLen);
// Change commands (slots 10 and 11): from oldPin to newPin; slot 11 (the
// device-authentication key) ignores oldPin.
using FatHookChangeCmd = u32 (*)(u32 slot, u32 ref, const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen,
                                 u8* cmd, u32* cmdLen);
// The members of the operations built with the PIN, signing and edition
// work take their own argument lists; until then the slots are typed alike.
using FatHookOther = u32 (*)();
// A session key wrapped for the card (slot 25): imported under the private
// key keyRef (0 when no container names one); the card's handle of it out.
using FatHookImportSKey = u32 (*)(u32 slot, u32 keyRef, u32 alg, const u8* wrapped, u32 len, u32* cardHandle);
// A session key the card holds (slot 26), looked up by its description; the
// card's handle of it out.
using FatHookFindSKey = u32 (*)(u32 slot, u32 app, u32 owner, u32 alg, u32* cardHandle);
// The format step of token initialisation (slot 12): the card's answer into out.
using FatHookFormat = u32 (*)(u32 slot, const BlkInitTokenParamTag* param, u8* out, u32* outLen);
// The remote operations (slots 20 to 22).  block is the remote authority's
// block as the Slot layer passes it (its data carry their own lengths),
// hashCode the card's code of its hash.
struct BlkRemoteAuthTag;
// Slot 20, the remote-authentication parameters: buffer holds inLen bytes
// for the card going in and takes the answer (capacity in *outLen, length
// out, the size-query rule).
using FatHookRemoteAuthParam = u32 (*)(u32 slot, u8* buffer, u32 inLen, u32* outLen);
// Slot 21, the card step of a remote initialisation: the card's answer into
// out (capacity in *outLen, 1024 bytes; length out).
using FatHookInitTokenRemote = u32 (*)(u32 slot, u8 hashCode, const BlkRemoteAuthTag* block,
                                       const BlkInitTokenParamTag* param, u8* out, u32* outLen);
// Slot 22, the remote unblock: the whole command that gives card reference
// ref (the user PIN) newPin under the block, with value (the encoding of the
// default user PIN, or none) beside it, built into cmd (capacity in *cmdLen,
// 1152 bytes; length out).
using FatHookRemoteUnblockCmd = u32 (*)(u32 slot, u32 ref, u8 hashCode, const BlkRemoteAuthTag* block,
                                        const u8* value, u32 valueLen, const u8* newPin, u32 newLen, u8* cmd,
                                        u32* cmdLen);
// Display-and-confirm signing (slot 13): the key's private-key file, its
// type (1 SM2, 0 RSA), the card's code of the hash, what to sign, and the
// signature (capacity in *sigLen, length out).
using FatHookDisplaySign = u32 (*)(u32 slot, u16 keyFileId, u8 keyType, u8 algByte, const BlkSignDescTag* desc,
                                   u8* sig, u32* sigLen);

struct BlkFatTokenHooksTag {
    u64 size;  // 0xE8
    FatHookTransmit Transmit;                  // 0
    FatHookRead GetInfoItem;                   // 1
    FatHookRandom GetRandom;                   // 2
    FatHookReadRecord ReadDevInfo;             // 3
    FatHookPin EncodePinHook;                  // 4
    FatHookPin CopyPinHook;                    // 5
    FatHookPin CopyPinHook2;                   // 6
    FatHookPinCmd BuildVerifyCmd;              // 7
    FatHookPinCmd BuildVerifyCmdRef2;          // 8
    FatHookPinCmd BuildExtAuthCmd;             // 9
    FatHookChangeCmd BuildChangeCmd;           // 10
    FatHookChangeCmd BuildChangeKeyCmd;        // 11
    FatHookFormat FormatToken;                 // 12
    FatHookDisplaySign DisplaySign;            // 13
    FatHookVerify RsaVerify;                   // 14
    FatHookVerify Sm2Verify;                   // 15
    FatHookConfirmSettings GetConfirmSettings; // 16
    FatHookOther reserved17;                   // 17
    FatHookDevInfoText GetDevInfoTlv;          // 18
    FatHookOther BuildChangeCmdWithChallenge;  // 19
    FatHookRemoteAuthParam RemoteAuthParamHook;    // 20
    FatHookInitTokenRemote InitTokenRemoteHook;    // 21
    FatHookRemoteUnblockCmd BuildRemoteUnblockCmd; // 22
    FatHookKeyGenPrecheck KeyGenPrecheck;      // 23
    FatHookRefresh RefreshConfirm;             // 24
    FatHookImportSKey ImportWrappedSKey;       // 25
    FatHookFindSKey FindSKey;                  // 26
    FatHookOther SignHash;                     // 27
};
static_assert(sizeof(BlkFatTokenHooksTag) == 0xE8, "the FAT hook table is 232 bytes");
static_assert(offsetof(BlkFatTokenHooksTag, DisplaySign) == 8 + 8 * 13, "slot 13");
static_assert(offsetof(BlkFatTokenHooksTag, GetConfirmSettings) == 8 + 8 * 16, "slot 16");
static_assert(offsetof(BlkFatTokenHooksTag, RefreshConfirm) == 8 + 8 * 24, "slot 24");

extern const BlkFatTokenHooksTag g_blkFatTokenHooks;

// The table in force: g_blkFatTokenHooks unless a test installed another
// (tests use ScopedOverride; null puts the library's own back, the replaced
// one is returned).
const BlkFatTokenHooksTag* FatTokenGetHooks();
const BlkFatTokenHooksTag* FatTokenInstallHooks(const BlkFatTokenHooksTag* hooks);

// ---- members of this configuration ----------------------------------------------------
u32 FatTokenHookTransmit(u32 slot, const u8* cmd, u32 len, u8* rsp, u32* rspLen);
u32 FatTokenGetInfoItem12(u32 slot, u8* out, u32* len);
u32 FatTokenHookGetRandom(u32 slot, int viaHook, u8* buf, u32 len);
u32 FatTokenHookReadDevInfo(u32 slot, u8* out, u32 len);
u32 FatTokenHookHashPin(u32 slot, const u8* pin, u32 len, u8* key, u32* keyLen);
u32 FatTokenHookCopyPin(u32 slot, const u8* pin, u32 len, u8* out, u32* outLen);
u32 FatTokenHookConfirmSettings(u32 slot, u32 kind, u32* timeout, u32* flag);
u32 FatTokenHookKeyGenPrecheck(u32 slot, u32 container, u32 alg, u32 bits, u32 param, u32* usage);
u32 FatTokenHookRefreshConfirm(u32 value, const void* uiBlock);
// Host verification of a signature over what a sign-data description
// covers (its saved hash state or, for SM2 with the user-id flag, Z first,
// then its data).  RSA: the signature is modulus-long, PKCS#1 v1.5 with the
// hash's DigestInfo; SM2: 64 bytes r || s.  A wrong length or a signature
// that does not verify: QV_ERR_SIGNATURE; a key of the other kind: SLOT_ERR_PARAM.
u32 FatTokenHookRsaVerify(u32 slot, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig, u32 sigLen);
u32 FatTokenHookSm2Verify(u32 slot, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig, u32 sigLen);
