// The GM driver's containers, key pairs, certificates and token objects:
// how container handles resolve to the shared container records, the SM2
// encryption state kept per container, the attribute area of the token
// cache (cached certificates and object attributes, a TLV tree) and the
// object handles that name key objects and object files.
#pragma once
#include <cstddef>

#include "crypto/QvEcc.h"
#include "drivers/gm/GmToken.h"
#include "drivers/gm/GmTokenApp.h"

struct BlkAsymKeyTag;

// ---- containers ----------------------------------------------------------------------------
// The SM2 encryption state of a container (records of the context's sm2KeyList).

// The half of a container record for a key specification (2 signing, else exchange).
BlkGmCntKeyTag* GmTokenCntHalf(BlkGmCntSharedTag* rec, u32 spec);

// Handle record by handle value and owning application, then the container
// record, loaded from the card when it is not yet; 0xE0603107 when either is missing.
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
// 0, or 0xE060310D when the container's other half holds a key of the other algorithm.
QvErrorCode GmTokenCntCheckAlg(const BlkGmCntSharedTag* rec, u32 sm2Flag, u32 spec);
// The public key of a half, into a zeroed wide record; makes the container's
// SM2 state when it has none.
QvErrorCode GmTokenCntReadKey(BlkGmTokenCtxTag* ctx, u32 index, u32 handle, BlkGmCntSharedTag* rec, u32 spec,
                              BlkAsymKeyTag* out);

// SM2 encryption states of the context, keyed by (application index, container handle).
BlkGmSm2KeyTag* GmTokenSm2KeyFind(BlkGmTokenCtxTag* ctx, u32 index, u32 handle);
QvErrorCode GmTokenSm2KeyReplace(BlkGmTokenCtxTag* ctx, u32 index, u32 handle, u32 spec);
void GmTokenSm2KeyRemove(BlkGmTokenCtxTag* ctx, u32 index, u32 handle);

// ---- the attribute area --------------------------------------------------------------------
// Object classes of the tree's leaves; 0 is a container half's certificate.
constexpr u32 GM_OBJ_CLASS_CERT = 1;
constexpr u32 GM_OBJ_CLASS_PUBKEY = 2;
constexpr u32 GM_OBJ_CLASS_PRIKEY = 3;

// Size-query convention; 0xE0603107 for no area, an empty area or no node.
QvErrorCode GmTokenAttrGet(BlkGmTokenCtxTag* ctx, u32 appId, u32 cntId, u32 spec, u32 cls, u8* out, u32* len);
// Stores nothing (and succeeds) without an area, without data, or when the
// tree would no longer fit.
QvErrorCode GmTokenAttrPut(BlkGmTokenCtxTag* ctx, u32 appId, u32 cntId, u32 spec, u32 cls, const u8* data,
                           u32 len);
QvErrorCode GmTokenAttrDelete(BlkGmTokenCtxTag* ctx, u32 appId, u32 cntId, u32 spec, u32 cls);
QvErrorCode GmTokenAttrDeleteApp(BlkGmTokenCtxTag* ctx, u32 appId);
void GmTokenAttrClear(BlkGmTokenCtxTag* ctx);

// ---- object handles and object files ----------------------------------------------------------
// Sub-kinds of the card's object commands: 1..3 exchange public key,
// private key, certificate; 4..6 the same for the signing key.
constexpr u32 GM_OBJ_NAME_SIZE = 18;  // "QVOBJ" + 8 + 4 hexadecimal digits and the NUL
QvErrorCode GmTokenKeyHandleDecode(u32 handle, u32* low, u32* spec, u32* subKind, char* name, u32 capacity);
// mode 1: the object files ("QVOBJ..."), mode 0 the other files; NUL-separated
// names and one more NUL.
QvErrorCode GmTokenListObjFiles(BlkGmTokenCtxTag* ctx, const BlkGmAppSharedTag* app, u32 mode, char* out,
                                u32* len);
