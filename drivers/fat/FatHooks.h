// The FAT driver's hook table: the card transport and every step a product
// edition may change, reached only through this read-only table.  An empty
// slot means "not available here": its callers answer QV_ERR_INVALID_DATA
// without sending anything, unless the caller names a fallback (CntGenKey's
// check before key generation, slot 23, and CntSignHash, which signs with
// the card's own command when slot 27 is empty).  Slots this configuration
// leaves empty are an edition's to fill from a table of its own; the
// routines such a table may point a slot at are declared below with the
// slot's argument list.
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
// The change-PIN cryptogram over a given challenge (slot 19): the slot-10
// command from oldPin to newPin for card reference ref, computed over the
// caller's 8-byte challenge instead of one fetched through slot 2.  Called
// by the remote PIN command (80 3B 01, FatEdition.h).
using FatHookChangeCmdWithChallenge = u32 (*)(u32 slot, u32 ref, const u8* challenge, u32 challengeLen,
                                              const u8* oldPin, u32 oldLen, const u8* newPin, u32 newLen, u8* cmd,
                                              u32* cmdLen);
// The reserved slot 17 has no member and no caller.
using FatHookOther = u32 (*)();
// Signing in place of the card's sign command 80 38 01 (slot 27): the
// private key's file, the card's algorithm byte (0x80 added when the card
// is to hash the data itself), the hash or data, and the signature
// (capacity in *sigLen, length out).  Called by CntSignHash, which treats
// the answer as the card's: a confirmation status waits for the user, and
// success with no signature fetches it with 80 38 03.
using FatHookSignHash = u32 (*)(u32 slot, u16 keyRef, u8 algByte, const u8* hash, u32 len, u8* sig, u32* sigLen);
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
    FatHookChangeCmdWithChallenge BuildChangeCmdWithChallenge;  // 19
    FatHookRemoteAuthParam RemoteAuthParamHook;    // 20
    FatHookInitTokenRemote InitTokenRemoteHook;    // 21
    FatHookRemoteUnblockCmd BuildRemoteUnblockCmd; // 22
    FatHookKeyGenPrecheck KeyGenPrecheck;      // 23
    FatHookRefresh RefreshConfirm;             // 24
    FatHookImportSKey ImportWrappedSKey;       // 25
    FatHookFindSKey FindSKey;                  // 26
    FatHookSignHash SignHash;                  // 27
};
static_assert(sizeof(BlkFatTokenHooksTag) == 0xE8, "the FAT hook table is 232 bytes");
static_assert(offsetof(BlkFatTokenHooksTag, DisplaySign) == 8 + 8 * 13, "slot 13");
static_assert(offsetof(BlkFatTokenHooksTag, GetConfirmSettings) == 8 + 8 * 16, "slot 16");
static_assert(offsetof(BlkFatTokenHooksTag, BuildChangeCmdWithChallenge) == 8 + 8 * 19, "slot 19");
static_assert(offsetof(BlkFatTokenHooksTag, RefreshConfirm) == 8 + 8 * 24, "slot 24");
static_assert(offsetof(BlkFatTokenHooksTag, SignHash) == 8 + 8 * 27, "slot 27");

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
// An edition that takes kind 1's time-out from the shared token image has
// no sister here: the image holds no such field.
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
// Slot 19 (FatPinCrypt.cpp): the slot-10 recipe over the caller's challenge
// (8 bytes, else SLOT_ERR_PARAM); FatTokenHookChangeCmd is this after a
// challenge fetched through slot 2.
u32 FatTokenChangeCmdWithChallenge(u32 slot, u32 ref, const u8* challenge, u32 challengeLen, const u8* oldPin,
                                   u32 oldLen, const u8* newPin, u32 newLen, u8* cmd, u32* cmdLen);

// ---- routines an edition's table may point a slot at (this one names none) -----------------------
// Slot 1: the device identification of an edition whose card keeps its last
// 10 bytes (item D1 asked with length 16): "TRUSMV" and those 10 bytes, with
// the size-query rule.  An answer whose item is not 10 bytes long:
// QV_APDU_ERR_ANSWER.
u32 FatTokenGetInfoItem16(u32 slot, u8* out, u32* len);
// Slot 3: the record zeroed, then read as FatTokenHookReadDevInfo reads it.
// When the read fails the record is left zeroed but for the product
// profile's customer tag, high byte first, at bytes 15 to 18 (where the
// device policy takes the customer from; byte 23 stays 0), and the read's
// failure is returned.  The record must hold those 24 bytes, else
// SLOT_ERR_PARAM.
u32 FatTokenHookReadDevInfoOrTag(u32 slot, u8* out, u32 len);
constexpr u32 FAT_DEVINFO_TAG_AT = 15, FAT_DEVINFO_TAG_MIN = 24;
// Slot 4 or 5: PIN encodings of other editions, 16 bytes with the
// size-query rule (QV_APDU_ERR_SMALL), the PIN at most 64 bytes.
//  - WithId: as FatTokenHookHashPin with the device identification (COS
//    item 12, as the token's context keeps it) in place of the card serial:
//    H = SM3(PIN || id), key = SM4-ECB(key H[0..16), H[16..32)).
//  - Sha1: the first 16 bytes of SHA-1(PIN).  Md5: MD5(PIN).
u32 FatTokenHookHashPinWithId(u32 slot, const u8* pin, u32 len, u8* key, u32* keyLen);
u32 FatTokenHookHashPinSha1(u32 slot, const u8* pin, u32 len, u8* key, u32* keyLen);
u32 FatTokenHookHashPinMd5(u32 slot, const u8* pin, u32 len, u8* key, u32* keyLen);
// Slot 14: RSA verification by opening the signature with the public key,
// removing its PKCS#1 type-1 padding and comparing what remains with the
// DigestInfo and digest of the description.  Results as slot 14's member.
u32 FatTokenHookRsaVerifyUnpad(u32 slot, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig,
                               u32 sigLen);
// Slot 15 (or 14): the double check.  RSA keys go to FatTokenHookRsaVerify.
// SM2 keys take 128 bytes (else QV_ERR_SIGNATURE) over a description hashed
// with SM3 or SHA-256 (else SLOT_ERR_NOT_SUPPORTED): signature bytes 0..63
// (r, s) verify over the block prefix || digest[0..8), bytes 64..127 over
// 00 09 FF FF FF FF FF 00 || digest[8..32), the prefix the hash's 24 bytes
// (FatDoubleCheckPrefix).  Either failing: QV_ERR_SIGNATURE.
u32 FatTokenHookDoubleVerify(u32 slot, const BlkAsymKeyTag* key, const BlkSignDescTag* desc, const u8* sig,
                             u32 sigLen);
constexpr u32 FAT_DOUBLE_SIG_LEN = 128, FAT_DOUBLE_PREFIX_LEN = 24;
// The 24-byte prefix of the double check's first block for a hash id, or
// nullptr for a hash it does not take.
const u8* FatDoubleCheckPrefix(u32 hashAlg);
