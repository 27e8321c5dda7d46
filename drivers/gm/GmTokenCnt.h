// The GM driver's containers (GmTokenCnt.cpp): how container handles resolve
// to the shared container records, their key halves, and the SM2 encryption
// state kept per container.
#pragma once
#include <cstddef>
#include <vector>

#include "crypto/QvEcc.h"
#include "drivers/gm/GmToken.h"
#include "drivers/gm/GmTokenApp.h"

struct BlkAsymKeyTag;

// The half of a container record for a key specification (2 signing, else exchange).
BlkGmCntKeyTag* GmTokenCntHalf(BlkGmCntSharedTag* rec, u32 spec);

// Handle record by handle value and owning application, then the container
// record, loaded from the card when it is not yet; SLOT_ERR_NOT_FOUND when either is missing.
QvErrorCode GmTokenCntResolve(BlkGmTokenCtxTag* ctx, const BlkGmAppSharedTag* app, u32 handle,
                              BlkGmCntSharedTag** out);
QvErrorCode GmTokenCntResolveByName(BlkGmTokenCtxTag* ctx, const BlkGmAppLocalTag* local,
                                    const BlkGmAppSharedTag* shared, const char* name, BlkGmCntHandleTag** handle,
                                    BlkGmCntSharedTag** rec);
QvErrorCode GmTokenCntLoad(BlkGmTokenCtxTag* ctx, u32 appId, const char* name, BlkGmCntSharedTag* rec);
// Forgets the containers of an application that the card's name list
// (NUL-separated, len bytes) no longer holds.
void GmTokenCntReconcile(BlkGmTokenCtxTag* ctx, u32 index, const BlkGmAppLocalTag* local,
                         const BlkGmAppSharedTag* shared, const char* names, u32 len);
// 0, or SLOT_ERR_KEY_ALG when the container's other half holds a key of the other algorithm.
QvErrorCode GmTokenCntCheckAlg(const BlkGmCntSharedTag* rec, u32 sm2Flag, u32 spec);
// The public key of a half, into a zeroed wide record; makes the container's
// SM2 state when it has none.
QvErrorCode GmTokenCntReadKey(BlkGmTokenCtxTag* ctx, u32 index, u32 handle, BlkGmCntSharedTag* rec, u32 spec,
                              BlkAsymKeyTag* out);

// The handles of every container the card lists for an application, in the
// card's order: one reading of the name list, no other card command (the
// names come from the card, so each container is known to be there).  With
// keptWillDo, none at all while the token's count of object changes stays
// where it was at this process's last reading (the list is as the card
// gave it then).
QvErrorCode GmTokenCntHandles(u32 slot, u8 app, std::vector<u32>* handles, bool keptWillDo);
// Forgets this process's container handles of an application (NULL: of all).
void GmTokenCntForgetHandles(BlkGmTokenCtxTag* ctx, const char* appName);
// Forgets the container records this process keeps of its own (past the
// shared ones) of an application by card id (GM_CNT_ALL_APPS: of all), and
// the name list it keeps of it.
constexpr u32 GM_CNT_ALL_APPS = 0xFFFFFFFF;
void GmTokenCntForgetRecords(BlkGmTokenCtxTag* ctx, u32 appId);
// Frees the handle table of a context that is being released (and the name
// lists kept of its applications).
void GmTokenCntFreeHandles(BlkGmTokenCtxTag* ctx);

// SM2 encryption states of the context, keyed by (application index, container handle).
BlkGmSm2KeyTag* GmTokenSm2KeyFind(BlkGmTokenCtxTag* ctx, u32 index, u32 handle);
QvErrorCode GmTokenSm2KeyReplace(BlkGmTokenCtxTag* ctx, u32 index, u32 handle, u32 spec);
void GmTokenSm2KeyRemove(BlkGmTokenCtxTag* ctx, u32 index, u32 handle);
