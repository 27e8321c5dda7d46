// PIN operations of the GM driver: verify, change and unblock PINs of an
// application, PIN information (cached in the shared application record),
// cached PIN values for later silent use, device authentication and the
// clearing of security state.  The PIN proofs are built by the hook table;
// the local unblock is built here, under secure messaging.
#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "crypto/QvEcc.h"
#include "crypto/QvHash.h"
#include "crypto/QvSymm.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmHooks.h"
#include "drivers/gm/GmTokenApp.h"
#include "drivers/gm/GmTokenPin.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotPin.h"
#include "slot/TokenDrvReg.h"

namespace {

constexpr u32 kPlacementLocal = 1, kPlacementShared = 2;
constexpr u32 kSha1 = 0x80000002, kSha256 = 0x80000003;
constexpr u32 kSm4 = 1024;
constexpr u32 kSm4Block = 16;
// The two-byte length, 62 PIN bytes and the 0x80 marker make 65 bytes, which round up to 80, the
// size of the block buffer in GmTokenUnblockSecure.
constexpr u32 kUnblockPinMax = 62;
// Eight bytes sent as they are plus sixteen bytes of a truncated HMAC; GmTokenCachePinVerifyEx
// takes a value of this length and builds a proof of the same length.
constexpr u32 kCachedProofLen = 24;

// The context and both records of an application.
struct AppScope {
    BlkGmTokenCtxTag* ctx = nullptr;
    BlkGmAppLocalTag* local = nullptr;
    BlkGmAppSharedTag* shared = nullptr;
    QvErrorCode Open(u32 slot, u32 app)
    {
        // The context comes first because the acquire call needs it. The scope has no destructor,
        // so it releases nothing, and after a failed Open the record pointers may still be null.
        if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
        return GmTokenAppAcquire(ctx, app, 1, &local, &shared);
    }
};

// The placement of cached PIN values the product chose (1 local, 2 shared,
// other: no caching).
QvErrorCode CachePlacement(u32* placement)
{
    // The configured value passes through unchecked, so a caller must itself compare it with 1 and
    // 2 before it picks a cache record.
    const BlkProductCfgTag* cfg = nullptr;
    if (QvErrorCode rc = TokenDrvGetProductConfig(&cfg)) return rc;
    *placement = cfg->pinCacheMode;
    return 0;
}

// Returns a pointer into the record itself, so a write through it changes the cache at once. Any
// placement but local falls to the shared record and any type but kPinUser to the fingerprint PIN,
// so callers must reject other values first.
BlkCachedPinTag* CachedSlot(AppScope& s, u32 type, u32 placement)
{
    if (placement == kPlacementLocal) return type == kPinUser ? &s.local->userPinCache : &s.local->fpPinCache;
    return type == kPinUser ? &s.shared->userPin : &s.shared->fpPin;
}

// The application's fingerprint list of the fingerprint PIN, or NULL.
BlkGmFpListTag* FpList(BlkGmTokenCtxTag* ctx, const BlkGmAppSharedTag* app)
{
    // An entry whose name starts with a zero byte counts as empty, which is why wiping an entry is
    // enough to remove it. The first match wins.
    for (BlkGmFpListTag& f : ctx->image->fpLists)
        if (f.name[0] != 0 && f.appId == app->appId && f.fpPin == 1) return &f;
    return nullptr;
}

// Changes only the recorded count and sends nothing to the card. While GM_APP_FP_PIN_INFO is unset
// the number is not served, because GmTokenFpPinInfoRead then asks the card and overwrites it.
void FingerprintTriesRestored(BlkGmAppSharedTag* shared)
{
    shared->fpPinInfo.remaining = shared->fpPinInfo.maxRetries;
}

}  // namespace

// Serves the user PIN from the shared record once GM_APP_USER_PIN_INFO is set. Other types go to
// the card on each call and are not recorded, so the shared counters describe the user PIN alone.
// Each output pointer may be null, which lets callers use this just to fill the record.
QvErrorCode GmTokenPinInfoRead(u32 slot, BlkGmAppSharedTag* shared, u32 type, u32* remaining, u32* maxRetries,
                               u32* flag)
{
    u32 m = 0, r = 0, f = 0;
    if (type == kPinUser && (shared->flags & GM_APP_USER_PIN_INFO)) {
        m = shared->userPinInfo.maxRetries;
        r = shared->userPinInfo.remaining;
        f = shared->userPinInfo.defaultPin;
    } else {
        if (QvErrorCode rc = GmApduGetPinInfo(slot, static_cast<u16>(shared->appId), type, &m, &r, &f)) return rc;
        if (type == kPinUser) {
            shared->userPinInfo.maxRetries = m;
            shared->userPinInfo.remaining = r;
            shared->userPinInfo.defaultPin = f;
            // The flag is raised after the three fields are filled, and a failed card read returns
            // before this point, so it does not vouch for values that were not read.
            shared->flags = shared->flags | GM_APP_USER_PIN_INFO;
        }
    }
    if (remaining) *remaining = r;
    if (maxRetries) *maxRetries = m;
    if (flag) *flag = f;
    return 0;
}

// The same scheme as GmTokenPinInfoRead with a flag and a record of its own: a nonzero fpUser is
// cached, while zero asks the card each time.
QvErrorCode GmTokenFpPinInfoRead(u32 slot, BlkGmAppSharedTag* shared, u32 fpUser, u32* remaining, u32* maxRetries,
                                 u32* flag)
{
    u32 m = 0, r = 0, f = 0;
    if (fpUser && (shared->flags & GM_APP_FP_PIN_INFO)) {
        m = shared->fpPinInfo.maxRetries;
        r = shared->fpPinInfo.remaining;
        f = shared->fpPinInfo.defaultPin;
    } else {
        if (QvErrorCode rc = GmApduFpGetInfo(slot, static_cast<u16>(shared->appId), fpUser ? 1 : 0, 0, &m, &r, &f))
            return rc;
        if (fpUser) {
            shared->fpPinInfo.maxRetries = m;
            shared->fpPinInfo.remaining = r;
            shared->fpPinInfo.defaultPin = f;
            shared->flags = shared->flags | GM_APP_FP_PIN_INFO;
        }
    }
    if (remaining) *remaining = r;
    if (maxRetries) *maxRetries = m;
    if (flag) *flag = f;
    return 0;
}

// Encrypts the new PIN under a key derived from the SO PIN and appends a four-byte MAC over
// header, application id and ciphertext. The SO PIN itself is not sent. With an 8-byte PIN the
// padded block is 16 bytes; if the ciphertext is as long, the length field is 22, the MAC covers
// 25 bytes and 20 bytes go to the send call.
QvErrorCode GmTokenUnblockSecure(u32 slot, u32 appId, const u8* soPin, u32 soLen, const u8* newPin, u32 newLen)
{
    if (!soPin || !newPin || newLen > kUnblockPinMax) return SLOT_ERR_PARAM;
    u8 digest[20];
    u8 block[80] = {};
    u8 data[80 + 4] = {};
    u8 command[7 + 2 + sizeof data];
    QvErrorCode rc = 0;
    // key: the first 16 bytes of SHA-1 of the SO PIN
    QvHashData(kSha1, soPin, soLen, digest);
    u32 n = 0;
    // The length goes low byte first, unlike the application id and the length field of the
    // command, which go high byte first.
    block[n++] = static_cast<u8>(newLen);
    block[n++] = static_cast<u8>(newLen >> 8);
    memcpy(block + n, newPin, newLen);
    n += newLen;
    block[n++] = 0x80;
    // Rounds up to whole cipher blocks: an 8-byte PIN gives 2 + 8 + 1 = 11, hence 16. The bytes
    // after the 0x80 marker are zero because block was zero-initialised.
    n = (n + kSm4Block - 1) / kSm4Block * kSm4Block;
    u32 encLen = sizeof data;
    rc = QvSymmEncEcb(kSm4, digest, block, n, data, &encLen);
    if (rc == 0) {
        // Counts two bytes of application id and four of MAC besides the ciphertext. The MAC must
        // be counted before it exists, since the header that carries this length is itself under
        // the MAC.
        const u32 lc = encLen + 6;
        const u8 head[7] = {0x84, 0x1A, 0x00, 0x00, 0x00, static_cast<u8>(lc >> 8), static_cast<u8>(lc)};
        // This buffer serves only as MAC input. The send call receives the application id and the
        // data separately, so a change to the header or layout here must agree with the command
        // that GmApduUnblockPinMac sends.
        memcpy(command, head, 7);
        command[7] = static_cast<u8>(appId >> 8);
        command[8] = static_cast<u8>(appId);
        memcpy(command + 9, data, encLen);
        u8 iv[16] = {};
        // Eight random bytes are requested for the first half of the IV; the second half keeps its
        // zeros.
        rc = GmApduGenRandom(slot, iv, 8);
        u8 mac[16] = {};
        u32 macLen = sizeof mac;
        if (rc == 0) rc = QvSymmMac(kSm4, digest, iv, command, 9 + encLen, mac, &macLen);
        if (rc == 0 && macLen < 4) rc = QV_ERR_INVALID_DATA;
        if (rc == 0) {
            memcpy(data + encLen, mac, 4);
            rc = GmApduUnblockPinMac(slot, static_cast<u16>(appId), data, encLen + 4);
            // Gives this one card status its own error, so that callers can tell a refused unblock
            // from other failures.
            if (rc == QV_SW_NOT_ALLOWED) rc = SLOT_ERR_UNBLOCK_REFUSED;
        }
    }
    // Failures after the key derivation also come through here, so the derived key and the plain
    // PIN block do not stay on the stack.
    QvMemSafeClear(digest, sizeof digest);
    QvMemSafeClear(block, sizeof block);
    QvMemSafeClear(data, sizeof data);
    QvMemSafeClear(command, sizeof command);
    return rc;
}

// ---- the operations ------------------------------------------------------------------

QvErrorCode GmTokenEncodePin(u32 slot, u32* type, const u8* pin, u32 pinLen, u8* value, u32* valueLen)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGet(slot, &ctx)) return rc;
    if (!type || pinLen > 64 || (pinLen && !pin)) return SLOT_ERR_PARAM;
    switch (*type) {
    case kPinUser:
    case kPinSo: {
        const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
        if (!hooks || !hooks->EncodePin) return QV_ERR_INVALID_DATA;
        return hooks->EncodePin(slot, pin, pinLen, value, valueLen);
    }
    case kPinUserEncoded: *type = kPinUser; break;
    case kPinSoEncoded: *type = kPinSo; break;
    default: break;
    }
    return QvGetReturnData(pin, pinLen, value, valueLen);
}

QvErrorCode GmTokenVerifyPin(u32 slot, u8 app, u32 type, const u8* value, u32 length)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (QvErrorCode rc = TokenDrvGetProductConfig(&cfg)) return rc;
    AppScope s;
    // The device PIN belongs to no application, so only the context is bound and s.shared stays
    // null. The early return for this type further down must stay ahead of every use of s.shared.
    if (type == kPinDevice) {
        if (QvErrorCode rc = GmTokenCtxGetBound(slot, &s.ctx)) return rc;
    } else {
        if (QvErrorCode rc = s.Open(slot, app)) return rc;
        // Reading the information first makes sure that maxRetries is filled for the user PIN,
        // because a successful verify copies it into remaining.
        if (type == kPinUser || type == kPinSo)
            if (QvErrorCode rc = GmTokenPinInfoRead(slot, s.shared, type, nullptr, nullptr, nullptr)) return rc;
    }
    const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
    if (!hooks || !hooks->BuildPinCmd) return QV_ERR_INVALID_DATA;
    u8 command[GM_APDU_BUFFER] = {};
    u32 commandLen = sizeof command;
    QvErrorCode rc = hooks->BuildPinCmd(slot, app, type, value, length, command, &commandLen);
    if (rc == 0)
        rc = GmApduSendPinCmd(slot, type, false, command, commandLen < sizeof command ? commandLen : sizeof command);
    // The command carries the PIN proof, so it is wiped before the result is looked at, on success
    // and failure alike.
    QvMemSafeClear(command, sizeof command);
    if (type == kPinDevice) return rc;
    const bool login = type == kPinUser || type == kPinSo;
    // Many cards drop the application's login when they refuse a proof (a
    // wrong PIN, a blocked one): what is recorded of it goes too, so that a
    // public listing takes the card's refusals of files for those of private
    // files, as where no login was ever proved.
    if (login && (QvIsPinRetry(rc) || rc == QV_SW_BLOCKED)) s.shared->flags &= ~GM_APP_LOGGED_IN;
    if (type == kPinUser) {
        // The card's refusal already tells the tries left, so the shared count is updated without
        // another read. Only the user PIN has such a record; an SO PIN refusal changes no count
        // here.
        if (QvIsPinRetry(rc)) s.shared->userPinInfo.remaining = QvPinTriesLeft(rc);
        if (rc) return rc;
        s.shared->userPinInfo.remaining = s.shared->userPinInfo.maxRetries;
    }
    if (rc) return rc;
    if (login) s.shared->flags |= GM_APP_LOGGED_IN;
    // A verified PIN of the kinds the product ties to the fingerprint gives
    // the fingerprint its tries back.
    const u32 tied = cfg->policyWords78[2] & 3 & type;
    if (tied) FingerprintTriesRestored(s.shared);
    return 0;
}

QvErrorCode GmTokenChangePin(u32 slot, u8 app, u32 type, const u8* oldValue, u32 oldLen, const u8* newValue,
                             u32 newLen)
{
    // Only these three types are accepted. Unlike GmTokenVerifyPin, the device PIN also goes
    // through Open here, so the application must be obtainable for it too.
    if (type != kPinUser && type != kPinSo && type != kPinDevice) return SLOT_ERR_PARAM;
    AppScope s;
    if (QvErrorCode rc = s.Open(slot, app)) return rc;
    const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
    if (!hooks || !hooks->BuildPinCmdEx) return QV_ERR_INVALID_DATA;
    u8 command[GM_APDU_BUFFER] = {};
    u32 commandLen = sizeof command;
    QvErrorCode rc = hooks->BuildPinCmdEx(slot, app, type, oldValue, oldLen, newValue, newLen, command, &commandLen);
    if (rc == 0)
        rc = GmApduSendPinCmd(slot, type, true, command, commandLen < sizeof command ? commandLen : sizeof command);
    QvMemSafeClear(command, sizeof command);
    // The shared counters, the fingerprint's tries and the security change below concern the user
    // PIN alone; for the other types the card's answer is the whole result.
    if (type != kPinUser) return rc;
    if (QvIsPinRetry(rc)) s.shared->userPinInfo.remaining = QvPinTriesLeft(rc);
    if (rc) return rc;
    s.shared->userPinInfo.remaining = s.shared->userPinInfo.maxRetries;
    FingerprintTriesRestored(s.shared);
    GmTokenSecurityChanged(s.ctx, s.shared);
    return 0;
}

QvErrorCode GmTokenUnblockPin(u32 slot, u8 app, const u8* soValue, u32 soLen, const u8* newValue, u32 newLen)
{
    AppScope s;
    if (QvErrorCode rc = s.Open(slot, app)) return rc;
    if (QvErrorCode rc = GmTokenUnblockSecure(slot, s.shared->appId, soValue, soLen, newValue, newLen)) return rc;
    GmTokenSecurityChanged(s.ctx, s.shared);
    // The unblock has already succeeded, so a failed read here does not turn it into an error; it
    // only leaves the fingerprint's recorded tries as they were.
    if (GmTokenPinInfoRead(slot, s.shared, kPinUser, nullptr, nullptr, nullptr) == 0)
        FingerprintTriesRestored(s.shared);
    return 0;
}

QvErrorCode GmTokenGetRemoteAuthParam(u32 slot, u8 app, u32, u8* buffer, u32 inLen, u32* outLen)
{
    if (app == GM_APP_DEVICE) return SLOT_ERR_PARAM;
    AppScope s;
    if (QvErrorCode rc = s.Open(slot, app)) return rc;
    // The old key is invalidated before the card is asked, so a failed call cannot leave an
    // earlier key usable by GmTokenUnblockPinRemote.
    s.ctx->remoteKeyLen = 0;
    u8 key[64] = {};
    const QvErrorCode rc =
        GmApduGetRemoteAuthParam(slot, static_cast<u16>(s.shared->appId), buffer, inLen, buffer, outLen, key);
    // Without a buffer the call leaves no key behind, even when it succeeds. A caller must
    // therefore make a call with a buffer before the remote unblock, which insists on a length of
    // 64.
    if (rc == 0 && buffer) {
        memcpy(s.ctx->remoteKey, key, sizeof key);
        s.ctx->remoteKeyLen = sizeof key;
    }
    return rc;
}

// Encrypts the new PIN with SM2 under the key kept by GmTokenGetRemoteAuthParam and sends it with
// the caller's authentication data. The key is dropped on each return after the context is bound,
// parameter errors included, so a retry needs a new GmTokenGetRemoteAuthParam call first.
QvErrorCode GmTokenUnblockPinRemote(u32 slot, u8 app, const BlkRemoteAuthTag* auth, const u8*, u32,
                                    const u8* newValue, u32 newLen)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    // A remote key serves one attempt, whatever happens to it.
    struct OneShot {
        BlkGmTokenCtxTag* c;
        ~OneShot()
        {
            c->remoteKeyLen = 0;
            QvMemSafeClear(c->remoteKey, sizeof c->remoteKey);
        }
    } oneShot{ctx};
    AppScope s;
    if (QvErrorCode rc = s.Open(slot, app)) return rc;
    if (!auth || !newValue || !newLen) return SLOT_ERR_PARAM;
    if (auth->kind != 1) return QV_ERR_NOT_SUPPORTED;
    if (ctx->remoteKeyLen != 64) return SLOT_ERR_NOT_FOUND;
    if (!auth->dataA || !auth->dataALen) return SLOT_ERR_PARAM;
    u32 cipherLen = 0;
    // The first call has no output buffer and only yields the size to allocate; the second
    // encrypts. The 64-byte key is passed as two halves of 32 bytes.
    QvErrorCode rc = QvSm2Enc(ctx->remoteKey, ctx->remoteKey + 32, newValue, newLen, nullptr, &cipherLen);
    if (rc) return rc;
    u8* cipher = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&cipher), nullptr, cipherLen)) return QV_ERR_NO_MEMORY;
    rc = QvSm2Enc(ctx->remoteKey, ctx->remoteKey + 32, newValue, newLen, cipher, &cipherLen);
    if (rc == 0)
        rc = GmApduUnblockPinRemote(slot, static_cast<u16>(s.shared->appId), auth->hashAlg, auth->dataA,
                                    auth->dataALen, cipher, cipherLen);
    QvMemFree(&cipher);
    if (rc) return rc;
    GmTokenSecurityChanged(ctx, s.shared);
    if (GmTokenPinInfoRead(slot, s.shared, kPinUser, nullptr, nullptr, nullptr) == 0)
        FingerprintTriesRestored(s.shared);
    return 0;
}

// Adds the device PIN and the fingerprint kinds to the cached readers. The outputs here are in the
// order maximum, remaining, while the readers take remaining first, hence the order of r and m in
// the calls below.
QvErrorCode GmTokenGetPinInfo(u32 slot, u8 app, u32 type, u32* maxRetries, u32* remaining, u32* defaultPin)
{
    const bool fromCard = (type & kPinInfoFromCard) != 0;
    type &= ~kPinInfoFromCard;
    u32 m = 0, r = 0, f = 0;
    QvErrorCode rc;
    if (type == kPinDevice) {
        BlkGmTokenCtxTag* ctx = nullptr;
        if ((rc = GmTokenCtxGetBound(slot, &ctx))) return rc;
        rc = GmApduGetDevPinInfo(slot, 0, &m, &r, &f);
    } else {
        AppScope s;
        if ((rc = s.Open(slot, app))) return rc;
        // The shared copy is read again from the card, for every process.
        if (fromCard) s.shared->flags = s.shared->flags & ~(GM_APP_USER_PIN_INFO | GM_APP_FP_PIN_INFO);
        if (type == kPinFpUser || type == kPinFpSo)
            rc = GmTokenFpPinInfoRead(slot, s.shared, type == kPinFpUser, &r, &m, &f);
        else
            rc = GmTokenPinInfoRead(slot, s.shared, type, &r, &m, &f);
    }
    if (rc) return rc;
    if (maxRetries) *maxRetries = m;
    if (remaining) *remaining = r;
    // The records keep the card's flag as it came; callers of this function get only 0 or 1.
    if (defaultPin) *defaultPin = f != 0 ? 1 : 0;
    return 0;
}

QvErrorCode GmTokenCachePinSet(u32 slot, u8 app, u32 type, const BlkCachedPinTag* value)
{
    u32 placement = 0;
    if (QvErrorCode rc = CachePlacement(&placement)) return rc;
    AppScope s;
    if (QvErrorCode rc = s.Open(slot, app)) return rc;
    if ((type != kPinUser && type != kPinFpUser) || !value) return SLOT_ERR_PARAM;
    // With caching switched off by the product this succeeds without storing anything, so success
    // does not prove that a later GmTokenCachePinGet finds the value.
    if (placement != kPlacementLocal && placement != kPlacementShared) return 0;
    memcpy(CachedSlot(s, type, placement), value, sizeof *value);
    return 0;
}

QvErrorCode GmTokenCachePinClr(u32 slot, u8 app, u32 type)
{
    u32 placement = 0;
    if (QvErrorCode rc = CachePlacement(&placement)) return rc;
    AppScope s;
    if (QvErrorCode rc = s.Open(slot, app)) return rc;
    if (type != kPinUser && type != kPinFpUser) return SLOT_ERR_PARAM;
    // Only the placement now configured is cleared. GmTokenClearPinState is the one that clears
    // both.
    if (placement != kPlacementLocal && placement != kPlacementShared) return 0;
    QvMemSafeClear(CachedSlot(s, type, placement), sizeof(BlkCachedPinTag));
    return 0;
}

// The caller names the placement here instead of the product configuration. The record is copied
// as it stands, with no check that a value was ever stored in it.
QvErrorCode GmTokenCachePinGet(u32 slot, u8 app, u32 type, u32 placement, BlkCachedPinTag* out)
{
    AppScope s;
    if (QvErrorCode rc = s.Open(slot, app)) return rc;
    if ((type != kPinUser && type != kPinFpUser) || !out) return SLOT_ERR_PARAM;
    if (placement != kPlacementLocal && placement != kPlacementShared) return SLOT_ERR_NO_LOGIN;
    memcpy(out, CachedSlot(s, type, placement), sizeof *out);
    return 0;
}

// Mode 0 clears the configured placement and mode 1 the local one. Other modes succeed without
// clearing, though the slot must still have a bound context.
QvErrorCode GmTokenCachePinClrAll(u32 slot, u32 type, u32 mode)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    u32 placement;
    if (mode == 0) {
        if (QvErrorCode rc = CachePlacement(&placement)) return rc;
    } else if (mode == 1) {
        placement = kPlacementLocal;
    } else {
        return 0;
    }
    GmTokenClearPinCaches(ctx, type, placement);
    return 0;
}

// Proves a cached fingerprint login by challenge and response: a fresh 16-byte challenge and the
// 24-byte value go into an HMAC with SHA-256, and the card receives the value's first 8 bytes
// followed by the first 16 of the MAC. The remaining 16 bytes of the value are not sent.
QvErrorCode GmTokenCachePinVerifyEx(u32 slot, u8 app, u32 type, const u8* value, u32 length)
{
    if (!value || length != kCachedProofLen) return SLOT_ERR_PARAM;
    AppScope s;
    if (QvErrorCode rc = s.Open(slot, app)) return rc;
    if (type != kPinFpUser && type != kPinFpSo) return SLOT_ERR_PARAM;
    const u8 flag = type == kPinFpUser ? 1 : 0;
    u8 challenge[16];
    if (QvErrorCode rc = GmTokenGenRand(slot, challenge, sizeof challenge)) return rc;
    u8 mac[64];
    u32 macLen = sizeof mac;
    QvErrorCode rc = QvHmac(kSha256, value, length, challenge, sizeof challenge, mac, &macLen);
    // The copy below takes 16 bytes, so a shorter MAC must be refused or unset stack bytes would
    // enter the proof.
    if (rc == 0 && macLen < 16) rc = QV_ERR_INVALID_DATA;
    if (rc == 0) {
        u8 proof[kCachedProofLen];
        memcpy(proof, value, 8);
        memcpy(proof + 8, mac, 16);
        rc = GmApduCachePinVerify(slot, static_cast<u16>(s.shared->appId), flag, kSha256, proof);
        QvMemSafeClear(proof, sizeof proof);
    }
    QvMemSafeClear(mac, sizeof mac);
    // The card no longer accepts the cached value, so it is dropped to keep it from being tried
    // again. For kPinFpSo the clear does nothing, as that type has no cache record.
    if (rc == SLOT_ERR_NO_LOGIN) {
        GmTokenCachePinClr(slot, app, type);
        return SLOT_ERR_NO_LOGIN;
    }
    if (rc == 0 && type == kPinFpUser) s.shared->flags |= GM_APP_LOGGED_IN;
    return rc;
}

// Forgets what is recorded of a PIN without a command to the card: the information flag falls, so
// the next query reads the card, and both cache placements are cleared whatever the product
// configures. Types other than the user PIN and the user's fingerprint are refused.
QvErrorCode GmTokenClearPinState(u32 slot, u8 app, u32 type)
{
    AppScope s;
    if (QvErrorCode rc = s.Open(slot, app)) return rc;
    if (type == kPinUser) {
        s.shared->flags = s.shared->flags & ~GM_APP_USER_PIN_INFO;
        GmTokenClearPinCaches(s.ctx, kPinUser, kPlacementLocal);
        GmTokenClearPinCaches(s.ctx, kPinUser, kPlacementShared);
        return 0;
    }
    if (type == kPinFpUser) {
        s.shared->flags = s.shared->flags & ~GM_APP_FP_PIN_INFO;
        GmTokenClearPinCaches(s.ctx, kPinFpUser, kPlacementLocal);
        GmTokenClearPinCaches(s.ctx, kPinFpUser, kPlacementShared);
        // Wiping the whole entry also zeroes its name, so FpList no longer finds it.
        if (BlkGmFpListTag* f = FpList(s.ctx, s.shared)) QvMemSafeClear(f, sizeof *f);
        return 0;
    }
    return SLOT_ERR_PARAM;
}

// Ends the login on the card first and only then in the shared record, so a failed card command
// leaves GM_APP_LOGGED_IN as it was. The cached user PIN goes last; the cached fingerprint PIN
// goes only with sensor kind 5 and a non-empty finger list.
QvErrorCode GmTokenClearSecureState(u32 slot, u8 app)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = GmTokenLoadDevInfo(slot, ctx->image, &di)) return rc;
    const u32 sensor = di->sensorKind;
    AppScope s;
    if (QvErrorCode rc = s.Open(slot, app)) return rc;
    if (QvErrorCode rc = GmApduClearSecureState(slot, static_cast<u16>(s.shared->appId))) return rc;
    s.shared->flags &= ~GM_APP_LOGGED_IN;
    const BlkGmFpListTag* fingers = FpList(s.ctx, s.shared);
    if (sensor == 5 && fingers && fingers->count > 0) {
        if (QvErrorCode rc = GmApduFpGetInfo(slot, static_cast<u16>(s.shared->appId), 1, 1, nullptr, nullptr,
                                             nullptr))
            return rc;
        if (QvErrorCode rc = GmTokenCachePinClr(slot, app, kPinFpUser)) return rc;
    }
    return GmTokenCachePinClr(slot, app, kPinUser);
}

QvErrorCode GmTokenDevAuth(u32 slot, const u8* value, u32 length)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    // The image's values as they stand: authentication must not cost a
    // device-information read.
    const BlkGmDevInfoTag& di = ctx->image->devInfo;
    // The algorithm id sits above the low byte of devAuthAlg: a stored 0x40000 gives 0x400, the
    // value of kSm4.
    return GmApduDevAuth(slot, di.devAuthAlg >> 8, di.cosMajor, value, length);
}

QvErrorCode GmTokenChangeDevAuthKey(u32 slot, const u8* value, u32 length, u32)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = GmTokenLoadDevInfo(slot, ctx->image, &di)) return rc;
    const u32 alg = di->devAuthAlg >> 8;
    if (!value || length == 0) return SLOT_ERR_PARAM;
    // Up to 16 bytes go out by the plain command. Longer values take the other form, which also
    // needs the card's major version.
    if (length <= 16) return GmApduChangeDevAuthKey(slot, alg, value, length);
    u32 block = 0, keyLen = 0;
    // A long value must be whole cipher blocks plus four bytes: with a 16-byte block, 36 passes
    // and 32 does not. The subtraction cannot wrap, since length is above 16 here, and the zero
    // test on block guards the division.
    if (QvSymmGetInfo(alg, &block, &keyLen) != 0 || block == 0 || (length - 4) % block != 0) return SLOT_ERR_PARAM;
    return GmApduChangeDevAuthKeyV(slot, alg, di->cosMajor, value, length);
}
