// The product's decisions about containers: room for a new container in a
// full application, clearing out containers, and removing certificates that
// another container already holds.  Containers that hold a certificate are
// somebody's identity: only the members meant to remove certificates touch
// them.
#include <cstring>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvSafeStr.h"
#include "crypto/QvCert.h"
#include "slot/SlotCtx.h"
#include "slot/SlotHooks.h"
#include "slot/SlotKeys.h"
#include "slot/SlotTokenInfo.h"

namespace {

constexpr u32 kNoContainerLimit = 0xFFFFFFFF;
constexpr u32 kSpecSign = 2, kSpecExchange = 1;

bool HoldsCert(const BlkSlotCntHalfTag& half) { return (half.flags & kCntHalfCertPresent) != 0; }
bool Empty(const BlkSlotCntInfoTag& info) { return info.sign.flags == 0 && info.exchange.flags == 0; }

// The ids of all an application's containers, in one listing.
u32 ListContainers(BlkSlotCtxTag* ctx, u8 slot, u8 app, std::vector<u16>* out)
{
    std::vector<u32> ids(SLOT_CNT_LIST_MAX);
    u32 count = SLOT_CNT_LIST_MAX;
    if (u32 rc = SlotOp(ctx->ops.CntList, slot, app, ids.data(), &count)) return rc;
    if (count > SLOT_CNT_LIST_MAX) count = SLOT_CNT_LIST_MAX;
    out->clear();
    for (u32 i = 0; i < count; ++i) out->push_back(static_cast<u16>(ids[i]));
    return 0;
}

u32 ContainerInfo(BlkSlotCtxTag* ctx, u8 slot, u8 app, u16 cnt, BlkSlotCntInfoTag* info)
{
    memset(info, 0, sizeof *info);
    return SlotOp(ctx->ops.CntGetInfo, slot, app, cnt, reinterpret_cast<u8*>(info));
}

u32 DeleteWhole(BlkSlotCtxTag* ctx, u8 slot, u8 app, u16 cnt)
{
    return SlotOp(ctx->ops.CntDelete, slot, app, cnt, kCntDeleteWhole);
}

// Deletes the listed containers that hold no certificate.
u32 DeleteCertless(BlkSlotCtxTag* ctx, u8 slot, u8 app, const std::vector<u16>& ids)
{
    for (u16 cnt : ids) {
        BlkSlotCntInfoTag info;
        if (u32 rc = ContainerInfo(ctx, slot, app, cnt, &info)) return rc;
        if (HoldsCert(info.sign) || HoldsCert(info.exchange)) continue;
        if (u32 rc = DeleteWhole(ctx, slot, app, cnt)) return rc;
    }
    return 0;
}

// Deletes the listed containers whose halves hold nothing any more.
u32 DeleteEmptied(BlkSlotCtxTag* ctx, u8 slot, u8 app, const std::vector<u16>& ids)
{
    for (u16 cnt : ids) {
        BlkSlotCntInfoTag info;
        if (u32 rc = ContainerInfo(ctx, slot, app, cnt, &info)) return rc;
        if (Empty(info))
            if (u32 rc = DeleteWhole(ctx, slot, app, cnt)) return rc;
    }
    return 0;
}

// The containers of the handle's application other than the handle's own.
u32 OtherContainers(BlkSlotCtxTag* ctx, u32 handle, std::vector<u16>* out)
{
    const u8 slot = static_cast<u8>(SlotHandleSlotId(handle)), app = static_cast<u8>(SlotHandleAppIndex(handle));
    std::vector<u16> all;
    if (u32 rc = ListContainers(ctx, slot, app, &all)) return rc;
    out->clear();
    for (u16 cnt : all)
        if (cnt != SlotHandleContainerId(handle)) out->push_back(cnt);
    return 0;
}

// Deletes the containers of the handle's application, all of them or all
// but the handle's own; with keepCertHolders, those holding a certificate stay.
enum Scope { kAll, kOthers };
u32 ClearApplication(u32 handle, Scope scope, bool keepCertHolders)
{
    const u8 slot = static_cast<u8>(SlotHandleSlotId(handle)), app = static_cast<u8>(SlotHandleAppIndex(handle));
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    std::vector<u16> ids;
    if (u32 rc = scope == kOthers ? OtherContainers(g.ctx, handle, &ids) : ListContainers(g.ctx, slot, app, &ids))
        return rc;
    if (keepCertHolders) return DeleteCertless(g.ctx, slot, app, ids);
    for (u16 cnt : ids)
        if (u32 rc = DeleteWhole(g.ctx, slot, app, cnt)) return rc;
    return 0;
}

// A certificate read from a container, in a buffer freed on every way out.
struct CertBuffer {
    u8* der = nullptr;
    u32 length = 0;
    ~CertBuffer() { QvMemFree(&der); }
};

using Compare = int (*)(const void*, int, const void*, int);

bool SameField(Compare cmp, const u8* a, u32 aLen, const u8* b, u32 bLen)
{
    return a && b && cmp(a, static_cast<int>(aLen), b, static_cast<int>(bLen)) == 0;
}

// The given certificate, parsed once for every container it is compared with.
bool ParseGiven(const u8* cert, u32 length, BlkCertInfoTag* out)
{
    memset(out, 0, sizeof *out);
    out->depth = 2;
    return cert && length != 0 && length <= 0x7FFFFFFF &&
           QvCertParse(cert, static_cast<int>(length), nullptr, 0, out) == 0;
}

// Whether the container's certificate of that key specification has the
// serial number and the issuer of the parsed one.  Any failure: false.
bool OwnCertMatches(BlkSlotCtxTag* ctx, u8 slot, u8 app, u16 cnt, u32 keySpec, const BlkCertInfoTag& theirs,
                    Compare cmp)
{
    CertBuffer own;
    if (SlotOp(ctx->ops.CntReadCert, slot, app, cnt, keySpec, static_cast<u8*>(nullptr), &own.length) != 0 ||
        own.length == 0 || own.length > 0x7FFFFFFF)
        return false;
    if (QvMemAlloc(reinterpret_cast<void**>(&own.der), nullptr, own.length) != 0) return false;
    u32 got = own.length;
    if (SlotOp(ctx->ops.CntReadCert, slot, app, cnt, keySpec, own.der, &got) != 0 || got > own.length) return false;
    BlkCertInfoTag mine;
    memset(&mine, 0, sizeof mine);
    mine.depth = 2;
    if (QvCertParse(own.der, static_cast<int>(got), nullptr, 0, &mine) != 0) return false;
    return SameField(cmp, mine.serial, mine.serialLen, theirs.serial, theirs.serialLen) &&
           SameField(cmp, mine.issuer, mine.issuerLen, theirs.issuer, theirs.issuerLen);
}

u32 DeleteMatching(u32 handle, const u8* cert, u32 length, Compare cmp)
{
    const u8 slot = static_cast<u8>(SlotHandleSlotId(handle)), app = static_cast<u8>(SlotHandleAppIndex(handle));
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    std::vector<u16> others;
    if (u32 rc = OtherContainers(g.ctx, handle, &others)) return rc;
    BlkCertInfoTag theirs;
    const bool parsed = ParseGiven(cert, length, &theirs);  // unreadable: it matches nothing
    for (u16 cnt : others) {
        if (parsed && OwnCertMatches(g.ctx, slot, app, cnt, kSpecSign, theirs, cmp))
            if (u32 rc = SlotOp(g->ops.CntDelete, slot, app, cnt, kCntDeleteSignCert)) return rc;
        if (parsed && OwnCertMatches(g.ctx, slot, app, cnt, kSpecExchange, theirs, cmp))
            if (u32 rc = SlotOp(g->ops.CntDelete, slot, app, cnt, kCntDeleteExchangeCert)) return rc;
        if (u32 rc = DeleteEmptied(g.ctx, slot, app, {cnt})) return rc;
    }
    return 0;
}

}  // namespace

extern "C" u32 SlotHookCntCreatePrepare(u32 handle, const char*)
{
    const u8 slot = static_cast<u8>(SlotHandleSlotId(handle));
    const u8 app = static_cast<u8>(SlotHandleAppIndex(handle));
    BlkSlotCtxTag* ctx = nullptr;
    if (u32 rc = SlotHookGetSlotCtx(slot, &ctx)) return rc;
    BlkTokenInfoTag info;
    SlotTokenInfoPrepare(&info);
    if (u32 rc = SlotOp(ctx->ops.GetTokenInfo, slot, &info)) return rc;
    const u32 limit = info.driverWord;
    if (limit == kNoContainerLimit) return 0;

    std::vector<u16> ids;
    if (u32 rc = ListContainers(ctx, slot, app, &ids)) return rc;
    if (ids.empty() || ids.size() < limit) return 0;
    // Containers with a certificate stay, even when that leaves the
    // application full.
    return DeleteCertless(ctx, slot, app, ids);
}

u32 SlotHookDeleteOtherContainers(u32 handle) { return ClearApplication(handle, kOthers, false); }

u32 SlotHookDeleteAllContainers(u32 handle) { return ClearApplication(handle, kAll, false); }

u32 SlotHookDeleteContainerByName(u32 handle, const char* name)
{
    if (!name) return SLOT_ERR_PARAM;
    const u8 slot = static_cast<u8>(SlotHandleSlotId(handle)), app = static_cast<u8>(SlotHandleAppIndex(handle));
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    u32 cnt = 0;
    u32 rc = SlotOp(g->ops.CntFind, slot, app, name, &cnt);
    if (rc == 0) rc = DeleteWhole(g.ctx, slot, app, static_cast<u16>(cnt));
    return rc == SLOT_ERR_NO_CONTAINER ? 0 : rc;  // nothing of that name: nothing to make room for
}

u32 SlotHookCntCreatePrepareByName(u32 handle, const char* name)
{
    SlotCtxGuard g(SlotHandleSlotId(handle));
    if (g.rc) return g.rc;
    if (u32 rc = SlotHookDeleteContainerByName(handle, name)) return rc;
    return SlotHookCntCreatePrepare(handle, name);
}

u32 SlotHookDeleteEmptyContainers(u32 handle) { return ClearApplication(handle, kAll, true); }

bool SlotHookCertMatches(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8* cert, u32 length,
                         int (*cmp)(const void*, int, const void*, int))
{
    BlkCertInfoTag theirs;
    if (!cmp || !ParseGiven(cert, length, &theirs)) return false;
    SlotCtxGuard g(slot);
    if (g.rc) return false;
    return OwnCertMatches(g.ctx, static_cast<u8>(slot), static_cast<u8>(app), static_cast<u16>(cnt), keySpec, theirs,
                          cmp);
}

u32 SlotHookDeleteMatchingCerts(u32 handle, u32, const u8* cert, u32 length)
{
    return DeleteMatching(handle, cert, length, QvMemCmp);
}

u32 SlotHookDeleteMatchingCertsNoCase(u32 handle, u32, const u8* cert, u32 length)
{
    return DeleteMatching(handle, cert, length, QvMemICmp);
}

u32 SlotHookDeleteMatchingCertsFirst(u32 handle, u32, const u8* cert, u32 length)
{
    const u8 slot = static_cast<u8>(SlotHandleSlotId(handle)), app = static_cast<u8>(SlotHandleAppIndex(handle));
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    std::vector<u16> others;
    if (u32 rc = OtherContainers(g.ctx, handle, &others)) return rc;
    BlkCertInfoTag theirs;
    const bool parsed = ParseGiven(cert, length, &theirs);
    std::vector<BlkSlotCntInfoTag> infos(others.size());
    size_t read = 0;  // infos[0 .. read) hold what the containers held
    bool compared = false, matched = false;
    for (size_t i = 0; i < others.size() && !matched; ++i) {
        if (u32 rc = ContainerInfo(g.ctx, slot, app, others[i], &infos[i])) return rc;
        read = i + 1;
        const struct {
            const BlkSlotCntHalfTag& half;
            u32 spec;
        } halves[] = {{infos[i].sign, kSpecSign}, {infos[i].exchange, kSpecExchange}};
        for (const auto& h : halves) {
            if (matched || !HoldsCert(h.half)) continue;
            compared = true;
            matched = parsed && OwnCertMatches(g.ctx, slot, app, others[i], h.spec, theirs, QvMemCmp);
        }
    }
    if (!matched) return compared ? SLOT_ERR_MISSING : 0;

    // The certificate is taken: every other container gives up the
    // certificates it holds, by what it held before any deletion.
    for (; read < others.size(); ++read)
        if (u32 rc = ContainerInfo(g.ctx, slot, app, others[read], &infos[read])) return rc;
    for (size_t i = 0; i < others.size(); ++i) {
        if (HoldsCert(infos[i].sign))
            if (u32 rc = SlotOp(g->ops.CntDelete, slot, app, others[i], kCntDeleteSignCert)) return rc;
        if (HoldsCert(infos[i].exchange))
            if (u32 rc = SlotOp(g->ops.CntDelete, slot, app, others[i], kCntDeleteExchangeCert)) return rc;
    }
    return DeleteEmptied(g.ctx, slot, app, others);
}
