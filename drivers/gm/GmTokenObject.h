// The GM driver's token objects (GmTokenObject.cpp): the attribute area of
// the token cache (cached certificates and object attributes, a TLV tree) and
// the object handles that name key objects and object files.
#pragma once
#include "drivers/gm/GmToken.h"
#include "drivers/gm/GmTokenApp.h"

// ---- the attribute area --------------------------------------------------------------------
// Object classes of the tree's leaves; 0 is a container half's certificate.
constexpr u32 GM_OBJ_CLASS_CERT = 1;
constexpr u32 GM_OBJ_CLASS_PUBKEY = 2;
constexpr u32 GM_OBJ_CLASS_PRIKEY = 3;

// Size-query convention; SLOT_ERR_NOT_FOUND for no area, an empty area or no node.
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
// mode 1: the object files ("QVOBJ..."), mode 0 the other files, mode 2
// every file; NUL-separated names and one more NUL.
QvErrorCode GmTokenListObjFiles(BlkGmTokenCtxTag* ctx, const BlkGmAppSharedTag* app, u32 mode, char* out,
                                u32* len);
// Forgets what this process kept of the slot's object files (its context
// goes: a new one may map the image where the old one was).
void GmTokenObjFileInfoForget(u32 slot);
