// Slot functions on the objects a token stores (plain forwarders to the
// driver's object operations), and the translations between handles and the
// card's ids: the object handle form of GM tokens and SlotGetIdViaHandle.
#pragma once
#include "common/QvTypes.h"
#include "slot/SlotApi.h"

// The object kind an object handle of a GM token stands for.
constexpr u32 kSlotObjectHandleKind = 0x80000001;

// Object handle of a GM token: bits 28-31 = 9, bits 20-27 the application
// index, bits 0-19 the object id.  SLOT_ERR_PARAM for another kind or an id that
// does not fit in 20 bits (it would run into the application bits).
u32 SlotObjectHandleMake(u32 appIndex, u32 kind, u32 objectId, u32* handle);
// The inverse of SlotObjectHandleMake, and the reading of plain object ids
// (top four bits the kind 0..7, bit 16 the private variant of kinds 0 and 4,
// reported as kind + 0x8000).  Outputs may be NULL.
u32 SlotObjectHandleParse(u32 slotId, u32 handle, u32* kind, u32* objectId, u32* appHandle);

// A stored object's pending copy (kinds 0 and 4 of a GM token, which keeps
// stored objects as named files): the object's own id with this bit.  It
// holds the object's next record while the object is made again under its
// id; no listing of objects shows it, and no kind filter keeps it.
constexpr u32 kSlotObjectCopyBit = 0x80000;
// SlotObjectList's privateFlag with this bit lists the pending copies of
// that privacy too (GM tokens; others ignore it).
constexpr u32 kSlotObjectListCopies = 0x100;

// The stored objects of an application (privateFlag 1: the private ones),
// however many: ids NULL gives their count; a buffer short of them gives
// QV_ERR_BUFFER_TOO_SMALL with the count needed and is left untouched.
QV_EXPORT u32 SlotObjectList(u32 appHandle, u32 privateFlag, u32* ids, u32* count);
// kind 0, 1, 2, 3, 4, 0x8000 or 0x8004.
QV_EXPORT u32 SlotObjectCreate(u32 appHandle, u32 kind, u32 size, u32* object);
QV_EXPORT u32 SlotObjectDelete(u32 appHandle, u32 object);
// keySpec 1 or 2 (0 too on GM tokens); each output may be NULL.
QV_EXPORT u32 SlotObjectGetKeyPairId(u32 cntHandle, u32 keySpec, u32* pubKeyObject, u32* priKeyObject,
                                     u32* certObject);
QV_EXPORT u32 SlotObjectRead(u32 appHandle, u32 object, u8* buffer, u32* length);
QV_EXPORT u32 SlotObjectWrite(u32 appHandle, u32 object, const u8* data, u32 length);
QV_EXPORT u32 SlotObjectFilter(u32 appHandle, u32 kind, u32* list, u32* count);
QV_EXPORT u32 SlotObjectGetCntHandle(u32 appHandle, u32 object, u32* cntHandle, u32* keySpec);
QV_EXPORT u32 SlotObjectGetHandle(u32 appHandle, u32 kind, u32 objectId, u32* handle);
QV_EXPORT u32 SlotObjectParseHandle(u32 slotId, u32 handle, u32* kind, u32* objectId, u32* appHandle);

// handleKind 0 application handle, 1 container handle; idKind 0 slot id,
// 1 the application's card id, 2 the container's card id.
QV_EXPORT u32 SlotGetIdViaHandle(u32 handle, u32 handleKind, u32 idKind, u32* id);
