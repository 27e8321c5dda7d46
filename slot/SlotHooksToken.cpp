// The product's decisions that read the token: room for a new container in
// a full application, and the key-use policy of an operation.
#include <cstring>

#include "slot/QvProductCfg.h"
#include "slot/SlotCtx.h"
#include "slot/SlotHooks.h"
#include "slot/SlotKeys.h"
#include "slot/SlotResult.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"

namespace {

constexpr u32 kCntListMax = 128;
constexpr u32 kCntDeleteWhole = 0x33;  // both halves and the container itself
constexpr u32 kNoContainerLimit = 0xFFFFFFFF;

bool HalfHoldsCert(const BlkSlotCntHalfTag& half) { return (half.flags & kCntHalfCertPresent) != 0; }

u32 ReadTokenInfo(BlkSlotCtxTag* ctx, u32 slot, BlkTokenInfoTag* info)
{
    memset(info, 0, sizeof *info);
    info->size = kTokenInfoSize;
    info->version = kTokenInfoVersion;
    return SlotOp(ctx->ops.GetTokenInfo, slot, info);
}

// ---- key-use policies --------------------------------------------------------------------

// Where each operation kind's policy comes from: a triple of the profile
// (by its position there), or a fixed answer.
struct KeyUseRow {
    int triple;         // index into BlkProductCfgTag::keyUse, -1: fixed
    bool gmNeedsCache;  // a GM token never skips the check: 0 becomes 1
    bool thirdIsOne;    // word3 is 1 instead of the triple's third word
};
// Triples in the profile: 0x00120009, 0x0012000B, 0x0012000C, 0x0012000D,
// 0x0012000E, 0x0012000A, 0x00120035.
constexpr KeyUseRow kKeyUse[kKeyUseKindCount] = {
    {3, false, true},    // 0
    {1, true, false},    // 1
    {2, false, false},   // 2
    {3, false, false},   // 3
    {4, false, false},   // 4
    {5, true, false},    // 5
    {0, true, false},    // 6
    {-1, false, false},  // 7: 1, 0, 0
    {6, false, false},   // 8
};

void PutWords(u32* w1, u32* w2, u32* w3, u32 a, u32 b, u32 c)
{
    if (w1) *w1 = a;
    if (w2) *w2 = b;
    if (w3) *w3 = c;
}

}  // namespace

extern "C" u32 SlotHookCntCreatePrepare(u32 handle, const char*)
{
    const u8 slot = static_cast<u8>(SlotHandleSlotId(handle));
    const u8 app = static_cast<u8>(SlotHandleAppIndex(handle));
    BlkSlotCtxTag* ctx = nullptr;
    if (u32 rc = SlotHookGetSlotCtx(slot, &ctx)) return rc;
    BlkTokenInfoTag info;
    if (u32 rc = ReadTokenInfo(ctx, slot, &info)) return rc;
    const u32 limit = info.driverWord;
    if (limit == kNoContainerLimit) return 0;

    u32 ids[kCntListMax];
    u32 count = kCntListMax;
    if (u32 rc = SlotOp(ctx->ops.CntList, slot, app, ids, &count)) return rc;
    if (count > kCntListMax) count = kCntListMax;
    if (count == 0 || count < limit) return 0;
    // Containers with a certificate are somebody's identity and stay, even
    // when that leaves the application full.
    for (u32 i = 0; i < count; ++i) {
        const u16 cnt = static_cast<u16>(ids[i]);
        BlkSlotCntInfoTag rec;
        memset(&rec, 0, sizeof rec);
        if (u32 rc = SlotOp(ctx->ops.CntGetInfo, slot, app, cnt, reinterpret_cast<u8*>(&rec))) return rc;
        if (HalfHoldsCert(rec.sign) || HalfHoldsCert(rec.exchange)) continue;
        if (u32 rc = SlotOp(ctx->ops.CntDelete, slot, app, cnt, kCntDeleteWhole)) return rc;
    }
    return 0;
}

extern "C" u32 SlotHookGetKeyUsePolicy(u32 slot, u32 kind, u32* word1, u32* word2, u32* word3)
{
    // Until the policy is known, the user is asked and the check stays off.
    PutWords(word1, word2, word3, kKeyUseAskPin, 0, 0);
    const BlkProductCfgTag* cfg = nullptr;
    if (TokenDrvGetProductConfig(&cfg) != 0 || !cfg) return 0;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    info.size = kTokenInfoSize;
    info.version = kTokenInfoVersion;
    if (SlotGetTokenInfo(slot, &info) != 0) return 0;
    if (kind >= kKeyUseKindCount) return 0;

    const KeyUseRow& row = kKeyUse[kind];
    if (row.triple < 0) {
        PutWords(word1, word2, word3, 1, 0, 0);
        return 0;
    }
    const BlkKeyUsePolicyTag& t = cfg->keyUse[row.triple];
    u32 mode = t.mode;
    if (row.gmNeedsCache && mode == kKeyUseNoPin && info.tokenType == QV_TOKEN_TYPE_GM) mode = kKeyUseCachedPin;
    PutWords(word1, word2, word3, mode, t.enabled, row.thirdIsOne ? 1 : t.second);
    return 0;
}
