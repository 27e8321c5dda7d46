// Slot functions on session keys and SM2 key agreement.  Session keys are
// symmetric keys the token holds for a session; the Slot layer checks
// algorithms and sizes and packs the 64-bit key handles (the driver's key id
// in the high 32 bits, a container or application handle in the low 32).
#pragma once
#include "common/QvTypes.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotApi.h"

struct BlkAsymKeyTag;

// Key length in bytes of a symmetric algorithm (QvSymmAlgId); SLOT_ERR_PARAM for
// an algorithm without a session-key form.
u32 SlotSKeyAlgKeyLen(u32 symmAlg, u32* keyLen);

// Whether a session key of symmAlg may leave the token under protectKey into
// out, and how long the wrapped form is (*needed, when given): an RSA key's
// modulus length, or key length + 96 under an SM2 key (X, Y, hash, cipher).
// Without a protecting key only a create with neither out nor length passes
// (the key stays on the token).  A length below the wrapped form's size gets
// the needed size and QV_ERR_BUFFER_TOO_SMALL, so nothing is asked of the token.
u32 SlotSKeyCheckExport(u32 symmAlg, bool create, const BlkAsymKeyTag* protectKey, const u8* out, u32* length,
                        u32* needed);

constexpr u64 SlotKeyHandle(u32 keyId, u32 low) { return (static_cast<u64>(keyId) << 32) | low; }
constexpr u32 SlotKeyHandleId(u64 keyHandle) { return static_cast<u32>(keyHandle >> 32); }
constexpr u32 SlotKeyHandleLow(u64 keyHandle) { return static_cast<u32>(keyHandle); }

QV_EXPORT u32 SlotSKeyCreate(u32 handle, u32 symmAlg, u32 usage, const BlkAsymKeyTag* protectKey, u8* wrapped,
                             u32* wrappedLen, u64* keyHandle);
QV_EXPORT u32 SlotSKeyCreateHandle(u32 handle, u32 symmAlg, u32 usage, u32 keyId, u64* keyHandle);
QV_EXPORT u32 SlotSKeyExport(u64 keyHandle, u32 symmAlg, const BlkAsymKeyTag* protectKey, u8* out, u32* length);
QV_EXPORT u32 SlotSKeyImport(u32 handle, const BlkSKeyDescTag* desc, const u8* data, u32 length,
                             u64* keyHandle);
QV_EXPORT u32 SlotSKeyDestroy(u64 keyHandle);
QV_EXPORT u32 SlotSKeyFind(u32 handle, const BlkSKeyDescTag* desc, u64* keyHandle);
QV_EXPORT u32 SlotSKeyOperationInit(u64 keyHandle, const BlkSymmParamTag* param);
QV_EXPORT u32 SlotSKeyOperationUpdate(u64 keyHandle, const u8* in, u32 inLen, u8* out, u32* outLen);
QV_EXPORT u32 SlotSKeyOperationFinal(u64 keyHandle, u8* out, u32* outLen);
// Sponsor side: the own temporary public key comes back in tempKey.
QV_EXPORT u32 SlotSm2KeyAgreeGenData(u32 handle, u32 value1, u32 symmAlg, u32 value2, const u8* id, u32 idLen,
                                     BlkAsymKeyTag* tempKey, u64* agreementHandle);
// Responder side.
QV_EXPORT u32 SlotSm2KeyAgreeGenDataAndKey(u32 handle, u32 value1, u32 symmAlg, u32 value2, const u8* id,
                                           u32 idLen, const BlkAsymKeyTag* sponsorKey,
                                           const BlkAsymKeyTag* sponsorTempKey, BlkAsymKeyTag* tempKey,
                                           const u8* sponsorId, const u32* sponsorIdLen, void* reserved,
                                           u64* keyHandle);
// peer: the responder's public key and its temporary public key, two
// BlkAsymKeyTag records back to back.
QV_EXPORT u32 SlotSm2KeyAgreeGenKey(u64 agreementHandle, const u8* peer, u32 peerLen, const u8* id, u32 idLen,
                                    u64* keyHandle);
