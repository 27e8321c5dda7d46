// Token-driver registration and the routines the drivers share.
#include "TokenDrvReg.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/LinuxGlobalApi.h"
#include "common/QvErrors.h"
#include "common/QvString.h"
#include "crypto/QvAsymKey.h"
#include "drivers/gm/GmDriver.h"

namespace {

constexpr u32 kMinCallerTable = 16;

// Test overrides, one per token type and one for the profile.  The
// "set" flag tells an override to "no driver" apart from no override.
struct FillerOverride {
    std::atomic<bool> set{false};
    std::atomic<PFN_GetTokenFunList> filler{nullptr};
};
FillerOverride g_testFiller[3];
std::atomic<PFN_GetProductConfig> g_testProfile{nullptr};

PFN_GetTokenFunList FillerOf(u32 tokenType)
{
    if (g_testFiller[tokenType].set.load()) return g_testFiller[tokenType].filler.load();
    return tokenType == QV_TOKEN_TYPE_FAT ? g_blkTokenDrvReg.GetFatTokenFunList : g_blkTokenDrvReg.GetGmTokenFunList;
}

}  // namespace

const BlkTokenDrvRegTag g_blkTokenDrvReg = {
    sizeof(BlkTokenDrvRegTag),
    GetProductConfig,
    nullptr,  // no driver is registered for FAT tokens in this build
    GmTokenGetFunctionList,
    nullptr,
};

u32 TokenGetFunctionList(u32 tokenType, BlkTokenFunListTag* list)
{
    if (!list || list->u4Size < kMinCallerTable) return SLOT_ERR_PARAM;
    if (tokenType != QV_TOKEN_TYPE_FAT && tokenType != QV_TOKEN_TYPE_GM) return SLOT_ERR_PARAM;
    const PFN_GetTokenFunList filler = FillerOf(tokenType);
    if (!filler) return QV_ERR_INVALID_DATA;

    BlkTokenFunListTag full;
    memset(&full, 0, sizeof full);
    full.u4Size = QV_TOKEN_FUNLIST_SIZE;
    full.u4Version = QV_TOKEN_FUNLIST_VERSION;
    if (u32 rc = filler(&full)) return rc;

    const u32 n = list->u4Size;
    if (n < QV_TOKEN_FUNLIST_SIZE) {
        // A short table takes whole leading bytes; the caller's own version
        // word goes back, its size stays what it declared.
        const u32 version = list->u4Version;
        memset(list, 0, n);
        memcpy(list, &full, n);
        list->u4Size = n;
        list->u4Version = version;
    } else {
        memset(list, 0, n);
        memcpy(list, &full, QV_TOKEN_FUNLIST_SIZE);
    }
    return 0;
}

u32 TokenDrvGetProductConfig(const BlkProductCfgTag** out)
{
    if (const PFN_GetProductConfig test = g_testProfile.load()) return test(out);
    if (!g_blkTokenDrvReg.GetProductConfig) return QV_ERR_INVALID_DATA;
    return g_blkTokenDrvReg.GetProductConfig(out);
}

void TokenDrvRegSetTestFiller(u32 tokenType, PFN_GetTokenFunList filler)
{
    if (tokenType != QV_TOKEN_TYPE_FAT && tokenType != QV_TOKEN_TYPE_GM) return;
    g_testFiller[tokenType].filler.store(filler);
    g_testFiller[tokenType].set.store(true);
}

PFN_GetProductConfig TokenDrvRegSetTestProductConfig(PFN_GetProductConfig getter)
{
    return g_testProfile.exchange(getter);
}

void TokenDrvRegClearTestOverrides()
{
    for (FillerOverride& o : g_testFiller) {
        o.set.store(false);
        o.filler.store(nullptr);
    }
    g_testProfile.store(nullptr);
}

// ---- token public keys --------------------------------------------------------------

namespace {

// The public parts only: the private fields of the target stay zero.
void CopyPublicParts(const BlkTokenPubKeyTag* src, u8* out)
{
    memcpy(out, &src->keyType, 4);
    memcpy(out + 4, &src->keyLen, 4);
    u8* body = out + 8;
    switch (src->keyType) {
    case 1:
        memcpy(body, &src->rsa.exponentLen, 4);
        memcpy(body + offsetof(decltype(src->rsa), exponent), src->rsa.exponent, sizeof src->rsa.exponent);
        memcpy(body + offsetof(decltype(src->rsa), modulus), src->rsa.modulus, sizeof src->rsa.modulus);
        break;
    case 2:
        memcpy(body, src->sm2.x, sizeof src->sm2.x);
        memcpy(body + sizeof src->sm2.x, src->sm2.y, sizeof src->sm2.y);
        break;
    default:
        memcpy(body, src->ecc.x, sizeof src->ecc.x);
        memcpy(body + sizeof src->ecc.x, src->ecc.y, sizeof src->ecc.y);
        break;
    }
}

static_assert(offsetof(BlkAsymKeyTag, rsa) + offsetof(BlkRsaKeyTag, modulus) ==
                  offsetof(BlkTokenPubKeyTag, rsa.modulus),
              "a token RSA key converts by position");
static_assert(offsetof(BlkAsymKeyTag, rsa) + offsetof(BlkRsaKeyTag, exponent) ==
                  offsetof(BlkTokenPubKeyTag, rsa.exponent),
              "a token RSA key converts by position");
static_assert(offsetof(BlkAsymKeyTag, sm2) + offsetof(BlkSm2KeyTag, y) == offsetof(BlkTokenPubKeyTag, sm2.y),
              "a token SM2 key converts by position");
static_assert(offsetof(BlkAsymKeyTag, ecc) + offsetof(BlkEccKeyTag, y) == offsetof(BlkTokenPubKeyTag, ecc.y),
              "a token curve key converts by position");

}  // namespace

void TokenPubKeyToAsymKey(const BlkTokenPubKeyTag* src, BlkAsymKeyTag* out)
{
    if (!src || !out) return;
    memset(out, 0, sizeof *out);
    CopyPublicParts(src, reinterpret_cast<u8*>(out));
}

void TokenPubKeyCopy(const BlkTokenPubKeyTag* src, BlkTokenPubKeyTag* out)
{
    if (!src || !out) return;
    BlkTokenPubKeyTag copy;
    memset(&copy, 0, sizeof copy);
    CopyPublicParts(src, reinterpret_cast<u8*>(&copy));
    memcpy(out, &copy, sizeof copy);
}

// ---- token cache names and stamps -------------------------------------------------

u32 TokenCacheMakeName(u32 tokenType, const u8* id, u32 idLen, char* out, u32 outSize)
{
    // The hexadecimal text of at most 255 id bytes fits the name buffers of
    // every caller; a longer id is refused rather than cut, and so is a name
    // that does not fit: two tokens must never share a cut-down name.
    if (!id || idLen == 0 || idLen > kTokenCacheIdMax || !out || outSize == 0) return QV_ERR_INVALID_PARAM;
    const char* prefix;
    switch (tokenType) {
    case QV_TOKEN_TYPE_FAT: prefix = "FATTOKEN_630_"; break;
    case QV_TOKEN_TYPE_GM: prefix = "GMTOKEN_630_"; break;
    default: return QV_ERR_NOT_SUPPORTED;
    }
    const u32 prefixLen = static_cast<u32>(strlen(prefix));
    if (outSize < prefixLen + 2 * idLen + 1) return QV_ERR_BUFFER_TOO_SMALL;
    memset(out, 0, outSize);
    memcpy(out, prefix, prefixLen);
    static const char kHex[] = "0123456789ABCDEF";
    char* p = out + prefixLen;
    for (u32 i = 0; i < idLen; ++i) {
        *p++ = kHex[id[i] >> 4];
        *p++ = kHex[id[i] & 15];
    }
    return 0;
}

namespace {
// A stamp ahead of the clock by no more than the window: written by a living
// process whose clock reading raced ours.
bool AheadWithinWindow(u64 stamp, u64 now) { return stamp != ~0ull && stamp > now && stamp - now <= kTokenCacheFreshMs; }
}  // namespace

bool TokenCacheIsFresh(u64 stamp)
{
    if (stamp == ~0ull) return false;
    // The clock is the machine's monotonic one, shared by every process: a
    // stamp ahead of it by more than the window was not written by a living
    // process (a corrupt word) and must not keep the image "fresh" forever.
    const u64 now = QvOsGetTickCount64();
    if (stamp > now) return AheadWithinWindow(stamp, now);
    return now - stamp <= kTokenCacheFreshMs;
}

void TokenCacheStamp(u64* time, u64* pid)
{
    if (pid) *pid = GetCurrentProcessId();
    if (!time) return;
    const u64 now = QvOsGetTickCount64();
    if (!AheadWithinWindow(*time, now)) *time = now;
}
