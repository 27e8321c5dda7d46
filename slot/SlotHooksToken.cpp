// The key-use policy of an operation: whether the user must be asked for a
// PIN, may be answered from the PIN cache, or need not verify at all.
#include <cstring>

#include "common/QvCommon.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotCtx.h"
#include "slot/SlotHooks.h"
#include "slot/SlotKeys.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"

namespace {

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

extern "C" u32 SlotHookGetKeyUsePolicy(u32 slot, u32 kind, u32* word1, u32* word2, u32* word3)
{
    // Until the policy is known, the user is asked and the check stays off.
    PutWords(word1, word2, word3, kKeyUseAskPin, 0, 0);
    const BlkProductCfgTag* cfg = nullptr;
    if (TokenDrvGetProductConfig(&cfg) != 0 || !cfg) return 0;
    BlkTokenInfoTag info;
    SlotTokenInfoPrepare(&info);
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

u32 SlotHookGetKeyUsePolicyCached(u32 slot, u32 kind, u32* word1, u32* word2, u32* word3)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (TokenDrvGetProductConfig(&cfg) != 0 || !cfg) return QV_ERR_INVALID_DATA;
    if (kind != kKeyUseKindSign) return SlotHookGetKeyUsePolicy(slot, kind, word1, word2, word3);

    const BlkKeyUsePolicyTag& t = cfg->keyUse[kKeyUseTripleSign];
    if (word1) *word1 = t.mode;
    if (word2) *word2 = t.enabled;
    SlotCtxGuard g(slot);
    if (g.rc) return 0;
    u8 param[QV_TOKEN_PARAMEX_SIZE];
    memset(param, 0, sizeof param);
    if (u32 rc = SlotOp(g->ops.GetParamEx, slot, param)) return rc;
    u32 cacheable = 0;
    const u32 rc = SlotOp(g->ops.GetDrvParam, slot, kDrvParamPinCache, reinterpret_cast<u8*>(&cacheable),
                          static_cast<u32>(sizeof cacheable));
    u32 cacheOn = 0;
    memcpy(&cacheOn, param + kParamExPinCacheOn, sizeof cacheOn);
    if (!cacheOn || !cacheable) return rc;
    // A PIN already in the cache answers for the user.
    BlkCachedPinTag cached;
    memset(&cached, 0, sizeof cached);
    const u32 got = SlotOp(g->ops.CachePinGet, slot, static_cast<u8>(0), kPinUser, cfg->pinCacheMode, &cached);
    u32 length = 0;
    memcpy(&length, cached.data, sizeof length);
    if (length != 0 && word1) *word1 = kKeyUseNoPin;
    QvMemSafeClear(&cached, sizeof cached);
    return got;
}
