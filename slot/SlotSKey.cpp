// Slot functions on session keys and SM2 key agreement (guarded frame).
#include "slot/SlotSKey.h"

#include <cstring>

#include "common/QvCommon.h"
#include "crypto/QvAsymKey.h"
#include "crypto/QvEcc.h"
#include "crypto/QvSymm.h"
#include "slot/SlotCtx.h"
#include "slot/SlotKeys.h"

// The cached-PIN proof the wrapped-import retry needs (the PIN-cache family).
extern "C" u32 SlotCachePinVerifyEx(u32 handle, u32 flags);

namespace {
// Size of the host buffer that takes the last output of a session-key operation. It also caps the
// size the driver announces, so the two uses must change together.
constexpr u32 kFinalScratch = 512;
// Offsets of the two halves' key-type words in the container information
// record (signing half first, then the exchange half).
constexpr u32 kCntInfoSignKeyType = 76 + 4;
// Both offsets count bytes from the start of the record: 76 + 4 = 80 for the signing half and 104
// + 4 = 108 for the exchange half. The import retry reads four bytes there.
constexpr u32 kCntInfoExchKeyType = 104 + 4;

// Where a call works: the slot, application index and container index.
struct Target {
    u32 slot;
    // 0xFF here and 0xFFFF in cnt mark a slot-level target, one that names no application or
    // container.
    u8 app;
    u16 cnt;
};
// Unpacks a container or application handle. A bare slot id must go through SlotLevel instead,
// because this would read its upper bits as application and container.
Target FromHandle(u32 h)
{
    return {SlotHandleSlotId(h), static_cast<u8>(SlotHandleAppIndex(h)), static_cast<u16>(SlotHandleContainerId(h))};
}
// Slot-level calls: the whole argument is the slot id.
Target SlotLevel(u32 slotId) { return {slotId, 0xFF, 0xFFFF}; }

// Builds the low word of a key handle from a target: slot 2, application 1, container 5 give
// 0x00050102. A slot-level target on slot 3 gives 0xFFFFFF03, so the key's handle keeps the fact
// that it belongs to no container. Only the low 8 bits of the slot id survive.
u32 PackedLow(const Target& t)
{
    return (t.slot & 0xFF) | (static_cast<u32>(t.app) << 8) | (static_cast<u32>(t.cnt) << 16);
}

// Copies a caller's description: its five leading words always, the rest up
// to its stated length (at most the record's 256 bytes).
void CopyDesc(const BlkSKeyDescTag* in, BlkSKeyDescTag* out)
{
    // Zeroing first means that whatever lies past the caller's stated length reads as zero in the
    // driver, not as stack contents.
    std::memset(out, 0, sizeof(*out));
    constexpr u32 kHead = offsetof(BlkSKeyDescTag, driverData);
    u32 n = in->length;
    // A stated length below the five leading words is raised to them, so the caller's record must
    // be at least that long whatever its length word says.
    if (n < kHead) n = kHead;
    if (n > sizeof(*out)) n = sizeof(*out);
    std::memcpy(out, in, n);
}

}  // namespace

// Besides giving the length, this is the test the other functions use for a valid algorithm, which
// is why keyLen may be null. On a refusal *keyLen is left untouched.
u32 SlotSKeyAlgKeyLen(u32 symmAlg, u32* keyLen)
{
    u32 n;
    switch (symmAlg) {
    case QV_SYMM_DES: n = 8; break;
    case QV_SYMM_3DES_2KEY:
    case QV_SYMM_AES128:
    case QV_SYMM_SSF33:
    case QV_SYMM_SM1:
    case QV_SYMM_SM4: n = 16; break;
    case QV_SYMM_3DES_3KEY:
    case QV_SYMM_AES192: n = 24; break;
    case QV_SYMM_AES256: n = 32; break;
    default: return SLOT_ERR_PARAM;
    }
    if (keyLen) *keyLen = n;
    return 0;
}

u32 SlotSKeyCheckExport(u32 symmAlg, bool create, const BlkAsymKeyTag* protectKey, const u8* out, u32* length,
                        u32* needed)
{
    u32 keyLen;
    if (SlotSKeyAlgKeyLen(symmAlg, &keyLen)) return SLOT_ERR_PARAM;
    // Export passes create as false, so without a protecting key it is always refused. A create
    // passes only when it asks for no wrapped form at all.
    if (protectKey == nullptr) {
        if (create && out == nullptr && length == nullptr) {
            if (needed) *needed = 0;
            return 0;
        }
        return SLOT_ERR_PARAM;
    }
    // RSA output is as long as the modulus whatever the session key: 256 bytes for a 2048-bit key.
    // SM2 output grows with the key: SM4 gives 16 + 96 = 112, AES-256 gives 32 + 96 = 128. Any
    // other key type or size is refused.
    u32 need;
    if (protectKey->keyType == QV_ASYM_RSA &&
        (protectKey->keyLen == 128 || protectKey->keyLen == 256 || protectKey->keyLen == 512))
        need = protectKey->keyLen;
    else if (protectKey->keyType == QV_ASYM_SM2 && protectKey->keyLen == 32)
        need = keyLen + QV_SM2_CIPHER_OVERHEAD;
    else
        return SLOT_ERR_PARAM;
    // Set before the buffer is looked at, so a size query and a too-small buffer both still learn
    // the size.
    if (needed) *needed = need;
    // A null out is a size query and succeeds even without a length pointer. The callers write the
    // size back themselves.
    if (out == nullptr) return 0;
    if (length == nullptr) return SLOT_ERR_PARAM;
    if (*length < need) {
        *length = need;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    return 0;
}

QV_EXPORT u32 SlotSKeyCreate(u32 handle, u32 symmAlg, u32 usage, const BlkAsymKeyTag* protectKey, u8* wrapped,
                             u32* wrappedLen, u64* keyHandle)
{
    if (u32 rc = SlotGuardedEnter(handle, symmAlg, usage, protectKey, wrapped, wrappedLen, keyHandle)) return rc;
    u32 needed = 0;
    // Sizes are settled before the slot's context is taken, so a buffer that is too small never
    // leaves a new key behind on the token.
    if (u32 rc = SlotSKeyCheckExport(symmAlg, true, protectKey, wrapped, wrappedLen, &needed)) return rc;
    if (keyHandle == nullptr) return SLOT_ERR_PARAM;
    if (protectKey != nullptr && wrapped == nullptr) {
        // A size query: no key is made until there is room for its wrapped form.
        if (wrappedLen) *wrappedLen = needed;
        return 0;
    }
    const Target t = FromHandle(handle);
    // The guard supplies the slot's context for the rest of the function. The driver table may be
    // read through it only once g.rc has been found zero.
    SlotCtxGuard g(t.slot);
    if (g.rc) return g.rc;
    // The driver writes its id into a local, so the caller's *keyHandle changes only when the
    // create succeeded.
    u32 keyId = 0;
    if (u32 rc = SlotOp(g->ops.SKeyCreate, t.slot, t.app, t.cnt, symmAlg, usage, protectKey, wrapped, wrappedLen,
                      &keyId))
        return rc;
    *keyHandle = SlotKeyHandle(keyId, handle);
    return 0;
}

// Wraps a key id the caller already has into a key handle. The driver is told of the id but
// returns none, so the handle is built from the caller's own value.
QV_EXPORT u32 SlotSKeyCreateHandle(u32 handle, u32 symmAlg, u32 usage, u32 keyId, u64* keyHandle)
{
    if (u32 rc = SlotGuardedEnter(handle, symmAlg, usage, keyId, keyHandle)) return rc;
    if (SlotSKeyAlgKeyLen(symmAlg, nullptr) || keyHandle == nullptr) return SLOT_ERR_PARAM;
    const Target t = FromHandle(handle);
    SlotCtxGuard g(t.slot);
    if (g.rc) return g.rc;
    // Asked only after the context is held, since the token type comes from it.
    if (g->tokenType != QV_TOKEN_TYPE_GM) return QV_ERR_NOT_SUPPORTED;
    if (u32 rc = SlotOp(g->ops.SKeyCreateHandle, t.slot, t.app, t.cnt, symmAlg, usage, keyId)) return rc;
    *keyHandle = SlotKeyHandle(keyId, handle);
    return 0;
}

// The key handle carries the key's id and place but not its algorithm, so the caller must name it
// again; the size of the wrapped form is worked out from it.
QV_EXPORT u32 SlotSKeyExport(u64 keyHandle, u32 symmAlg, const BlkAsymKeyTag* protectKey, u8* out, u32* length)
{
    if (u32 rc = SlotGuardedEnter(keyHandle, symmAlg, protectKey, out, length)) return rc;
    u32 needed = 0;
    if (u32 rc = SlotSKeyCheckExport(symmAlg, false, protectKey, out, length, &needed)) return rc;
    if (out == nullptr) {
        if (length) *length = needed;
        return 0;
    }
    const Target t = FromHandle(SlotKeyHandleLow(keyHandle));
    SlotCtxGuard g(t.slot);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.SKeyExport, t.slot, t.app, t.cnt, SlotKeyHandleId(keyHandle), symmAlg, protectKey, out,
                length);
}

QV_EXPORT u32 SlotSKeyImport(u32 handle, const BlkSKeyDescTag* desc, const u8* data, u32 length, u64* keyHandle)
{
    if (u32 rc = SlotGuardedEnter(handle, desc, data, length, keyHandle)) return rc;
    if (desc == nullptr || data == nullptr || length == 0 || keyHandle == nullptr) return SLOT_ERR_PARAM;
    BlkSKeyDescTag local;
    CopyDesc(desc, &local);
    const u32 mode = local.mode;
    // In mode 1 the handle argument is a bare slot id and data is the plain key. In the other
    // modes it names the container whose key pair unwraps data.
    const Target t = mode == 1 ? SlotLevel(handle) : FromHandle(handle);
    u32 keyLen;
    if (SlotSKeyAlgKeyLen(local.symmAlg, &keyLen)) return SLOT_ERR_PARAM;
    // A plain key must have exactly the algorithm's length, 16 bytes for SM4. Wrapped data is
    // longer and is not measured here.
    if (mode == 1 && length != keyLen) return SLOT_ERR_PARAM;
    SlotCtxGuard g(t.slot);
    if (g.rc) return g.rc;

    u32 keyId = 0;
    u32 rc;
    // GM tokens take the data as it comes, wrapped or plain, and mode 3 goes straight to the
    // driver on every token type.
    if (g->tokenType == QV_TOKEN_TYPE_GM || mode == 3) {
        rc = SlotOp(g->ops.SKeyImport, t.slot, t.app, t.cnt, &local, data, length, &keyId);
        u32 cntInfo[QV_TOKEN_CNTINFO_SIZE / 4] = {};
        auto* info = reinterpret_cast<u8*>(cntInfo);
        // A second attempt is made only for wrapped data on a GM token, long enough to be SM2
        // ciphertext, whose container record can be read. A missing login is left out because
        // reordering the data cannot cure it.
        if (rc != 0 && rc != QV_SW_NOT_VERIFIED && mode != 1 && mode != 3 && length >= QV_SM2_CIPHER_OVERHEAD &&
            g->tokenType == QV_TOKEN_TYPE_GM &&
            SlotOp(g->ops.CntGetInfo, t.slot, t.app, t.cnt, info) == 0) {
            u32 keyType;
            std::memcpy(&keyType, info + (local.keySpec == 1 ? kCntInfoExchKeyType : kCntInfoSignKeyType), 4);
            // A zero key-type word in the chosen half skips the retry, and rc still holds the
            // first import's error.
            if (keyType != 0) {
                // The token may take SM2 ciphertext in the other component order.
                u8* other = nullptr;
                if (QvMemAlloc(reinterpret_cast<void**>(&other), nullptr, length) != 0) return QV_ERR_NO_MEMORY;
                rc = SlotSm2CipherReorder(data, length, g->devInfo.last == 1 ? 1u : 0u, other);
                // The login is proved from the cached PIN before the second import, for the
                // target's application only. If the proof fails, its code replaces the first
                // import's error and nothing more is sent.
                if (rc == 0) rc = SlotCachePinVerifyEx(t.slot | (static_cast<u32>(t.app) << 8), 1);
                if (rc == 0) rc = SlotOp(g->ops.SKeyImport, t.slot, t.app, t.cnt, &local, other, length, &keyId);
                // Runs whether or not the retry worked, and must come before the free while the
                // length is still valid for the buffer.
                QvMemSafeClear(other, length);
                QvMemFree(&other);
            }
        }
    } else {
        // Tokens that take plain key values only: unwrap on the token first.
        u8 plain[512];
        u32 plainLen = sizeof(plain);
        const u8* value = data;
        u32 valueLen = length;
        if (mode != 1) {
            // The container's key pair named by keySpec decrypts the data on the token. plainLen
            // goes in as the buffer's size and comes back as the key's length.
            rc = SlotOp(g->ops.CntDec, t.slot, t.app, t.cnt, local.keySpec, static_cast<u8>(1), data, length, plain,
                      &plainLen);
            if (rc) {
                QvMemSafeClear(plain, sizeof(plain));
                return rc;
            }
            value = plain;
            valueLen = plainLen;
            // The driver must now read the value as a plain key. Only the copy changes: t was
            // fixed earlier, so the key still belongs to its container and the handle says so.
            local.mode = 1;
        }
        rc = SlotOp(g->ops.SKeyImport, t.slot, t.app, t.cnt, &local, value, valueLen, &keyId);
        QvMemSafeClear(plain, sizeof(plain));
    }
    QvMemSafeClear(&local, sizeof(local));
    // A failed import leaves *keyHandle as the caller had it.
    if (rc) return rc;
    *keyHandle = SlotKeyHandle(keyId, PackedLow(t));
    return 0;
}

QV_EXPORT u32 SlotSKeyDestroy(u64 keyHandle)
{
    if (u32 rc = SlotGuardedEnter(keyHandle)) return rc;
    const Target t = FromHandle(SlotKeyHandleLow(keyHandle));
    SlotCtxGuard g(t.slot);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.SKeyDestroy, t.slot, t.app, t.cnt, SlotKeyHandleId(keyHandle));
}

// Looks up a key by its description and makes no new one. Mode 1 selects a slot-level search as in
// the import, so a key imported by slot id must be sought the same way.
QV_EXPORT u32 SlotSKeyFind(u32 handle, const BlkSKeyDescTag* desc, u64* keyHandle)
{
    if (u32 rc = SlotGuardedEnter(handle, desc, keyHandle)) return rc;
    if (desc == nullptr || keyHandle == nullptr) return SLOT_ERR_PARAM;
    BlkSKeyDescTag local;
    CopyDesc(desc, &local);
    if (SlotSKeyAlgKeyLen(local.symmAlg, nullptr)) return SLOT_ERR_PARAM;
    const Target t = local.mode == 1 ? SlotLevel(handle) : FromHandle(handle);
    SlotCtxGuard g(t.slot);
    if (g.rc) return g.rc;
    u32 keyId = 0;
    if (u32 rc = SlotOp(g->ops.SKeyFind, t.slot, t.app, t.cnt, &local, &keyId)) return rc;
    *keyHandle = SlotKeyHandle(keyId, PackedLow(t));
    return 0;
}

QV_EXPORT u32 SlotSKeyOperationInit(u64 keyHandle, const BlkSymmParamTag* param)
{
    if (u32 rc = SlotGuardedEnter(keyHandle, param)) return rc;
    if (param == nullptr) return SLOT_ERR_PARAM;
    // Modes 0, 1 and 4 and padding 0 or 1 are let through; other values are refused before the
    // driver sees them.
    if ((param->mode != 0 && param->mode != 1 && param->mode != 4) || param->padding > 1) return SLOT_ERR_PARAM;
    const Target t = FromHandle(SlotKeyHandleLow(keyHandle));
    SlotCtxGuard g(t.slot);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.SKeyOperationInit, t.slot, t.app, t.cnt, SlotKeyHandleId(keyHandle), param);
}

QV_EXPORT u32 SlotSKeyOperationUpdate(u64 keyHandle, const u8* in, u32 inLen, u8* out, u32* outLen)
{
    if (u32 rc = SlotGuardedEnter(keyHandle, in, inLen, out, outLen)) return rc;
    // Empty input succeeds with zero bytes of output and never reaches the token. This is the one
    // case where outLen may be null.
    if (in == nullptr || inLen == 0) {
        if (outLen) *outLen = 0;
        return 0;
    }
    if (outLen == nullptr) return SLOT_ERR_PARAM;
    const Target t = FromHandle(SlotKeyHandleLow(keyHandle));
    SlotCtxGuard g(t.slot);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.SKeyOperationUpdate, t.slot, t.app, t.cnt, SlotKeyHandleId(keyHandle), in, inLen, out,
                outLen);
}

QV_EXPORT u32 SlotSKeyOperationFinal(u64 keyHandle, u8* out, u32* outLen)
{
    if (u32 rc = SlotGuardedEnter(keyHandle, out, outLen)) return rc;
    if (outLen == nullptr) return SLOT_ERR_PARAM;
    const Target t = FromHandle(SlotKeyHandleLow(keyHandle));
    const u32 keyId = SlotKeyHandleId(keyHandle);
    SlotCtxGuard g(t.slot);
    if (g.rc) return g.rc;
    // With no buffer the driver only reports the size, and its answer goes straight to the caller.
    if (out == nullptr) return SlotOp(g->ops.SKeyOperationFinal, t.slot, t.app, t.cnt, keyId, nullptr, outLen);
    // The final ends the operation on the token, so its result must fit
    // before it is asked for: the driver names the most it can give.
    u32 most = 0;
    if (u32 rc = SlotOp(g->ops.SKeyOperationFinal, t.slot, t.app, t.cnt, keyId, nullptr, &most)) return rc;
    if (most > kFinalScratch) most = kFinalScratch;
    // Refusing here leaves the operation open: if the driver names 16 and the caller offers 8, the
    // caller gets 16 back and can call again with a larger buffer.
    if (*outLen < most) {
        *outLen = most;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    u8 scratch[kFinalScratch];
    u32 n = sizeof(scratch);
    u32 rc = SlotOp(g->ops.SKeyOperationFinal, t.slot, t.app, t.cnt, keyId, scratch, &n);
    // The count the driver returns is checked against the scratch buffer before any byte is copied
    // out, so an overlong count cannot cause a read past its end.
    if (rc == 0) rc = n > sizeof(scratch) ? SLOT_ERR_PARAM : QvGetReturnData(scratch, n, out, outLen);
    // The last block can be decrypted text, so it is wiped on failure as well as on success.
    QvMemSafeClear(scratch, sizeof(scratch));
    return rc;
}

// Starts an agreement. The handle returned is packed like a key handle but its id names the
// pending agreement, and it is meant for SlotSm2KeyAgreeGenKey, which completes it with the peer's
// keys.
QV_EXPORT u32 SlotSm2KeyAgreeGenData(u32 handle, u32 value1, u32 symmAlg, u32 value2, const u8* id, u32 idLen,
                                     BlkAsymKeyTag* tempKey, u64* agreementHandle)
{
    if (u32 rc = SlotGuardedEnter(handle, value1, symmAlg, value2, id, idLen, tempKey, agreementHandle)) return rc;
    if (SlotSKeyAlgKeyLen(symmAlg, nullptr) || id == nullptr || idLen == 0 || tempKey == nullptr ||
        agreementHandle == nullptr)
        return SLOT_ERR_PARAM;
    const Target t = FromHandle(handle);
    SlotCtxGuard g(t.slot);
    if (g.rc) return g.rc;
    u32 keyId = 0;
    if (u32 rc = SlotOp(g->ops.Sm2KeyAgreeGenData, t.slot, t.app, t.cnt, value1, symmAlg, value2, id, idLen, tempKey,
                      &keyId))
        return rc;
    *agreementHandle = SlotKeyHandle(keyId, handle);
    return 0;
}

// The responder already has both of the sponsor's public keys, so one driver call yields its own
// temporary key and the finished session key, with no agreement handle in between.
QV_EXPORT u32 SlotSm2KeyAgreeGenDataAndKey(u32 handle, u32 value1, u32 symmAlg, u32 value2, const u8* id,
                                           u32 idLen, const BlkAsymKeyTag* sponsorKey,
                                           const BlkAsymKeyTag* sponsorTempKey, BlkAsymKeyTag* tempKey,
                                           const u8* sponsorId, const u32* sponsorIdLen, void* reserved,
                                           u64* keyHandle)
{
    if (u32 rc = SlotGuardedEnter(handle, value1, symmAlg, value2, id, idLen, sponsorKey, sponsorTempKey, tempKey,
                                  sponsorId, sponsorIdLen, reserved, keyHandle))
        return rc;
    // The sponsor's id length comes by pointer, so the pointer is tested before the value, and a
    // zero length is refused like an empty own id.
    if (SlotSKeyAlgKeyLen(symmAlg, nullptr) || id == nullptr || idLen == 0 || sponsorKey == nullptr ||
        sponsorTempKey == nullptr || tempKey == nullptr || sponsorId == nullptr || sponsorIdLen == nullptr ||
        *sponsorIdLen == 0 || keyHandle == nullptr)
        return SLOT_ERR_PARAM;
    const Target t = FromHandle(handle);
    SlotCtxGuard g(t.slot);
    if (g.rc) return g.rc;
    u32 keyId = 0;
    if (u32 rc = SlotOp(g->ops.Sm2KeyAgreeGenDataAndKey, t.slot, t.app, t.cnt, value1, symmAlg, value2, id, idLen,
                      sponsorKey, sponsorTempKey, tempKey, sponsorId, sponsorIdLen, reserved, &keyId))
        return rc;
    *keyHandle = SlotKeyHandle(keyId, handle);
    return 0;
}

// Takes no algorithm, since that was given when the agreement began. The agreement's id goes to
// the driver and a separate id comes back for the session key, which keeps the agreement's slot,
// application and container.
QV_EXPORT u32 SlotSm2KeyAgreeGenKey(u64 agreementHandle, const u8* peer, u32 peerLen, const u8* id, u32 idLen,
                                    u64* keyHandle)
{
    if (u32 rc = SlotGuardedEnter(agreementHandle, peer, peerLen, id, idLen, keyHandle)) return rc;
    if (peer == nullptr || peerLen == 0 || id == nullptr || idLen == 0 || keyHandle == nullptr) return SLOT_ERR_PARAM;
    const Target t = FromHandle(SlotKeyHandleLow(agreementHandle));
    SlotCtxGuard g(t.slot);
    if (g.rc) return g.rc;
    u32 keyId = 0;
    if (u32 rc = SlotOp(g->ops.Sm2KeyAgreeGenKey, t.slot, t.app, t.cnt, SlotKeyHandleId(agreementHandle), peer,
                      peerLen, id, idLen, &keyId))
        return rc;
    *keyHandle = SlotKeyHandle(keyId, PackedLow(t));
    return 0;
}
