// Plain card files of a GM application.  Towards the Slot layer a file is a
// per-process u32 handle (bits 20..27 the application index, bits 0..15 a
// random number); the driver remembers the handles it gave out in the
// context's file list (BlkGmFileTag records).  Names that begin with
// "QVOBJ" belong to the object store and are hidden from and refused by the
// file operations; among them, the shadows that writes of more than one
// card command leave while they run (GmTokenFile.cpp says how).
#pragma once
#include "common/QvTypes.h"
#include "drivers/gm/GmToken.h"

// File attribute record handed to the Slot layer (QV_TOKEN_FILEATTR_SIZE
// bytes, zero-filled).
constexpr u32 GM_FILE_ATTR_NAME = 0;    // 33 bytes, at most 32 characters
constexpr u32 GM_FILE_ATTR_SIZE = 36;   // u32
constexpr u32 GM_FILE_ATTR_READ = 40;   // u32 read rights
constexpr u32 GM_FILE_ATTR_WRITE = 44;  // u32 write rights

// The prefix of the object store's file names.
constexpr char GM_OBJECT_FILE_PREFIX[] = "QVOBJ";
// The prefix of a write's shadow: "QVOBJW" and 24 hexadecimal digits, longer
// than an object file's name, so that it is neither an object nor a file a
// client can name.
constexpr char GM_SHADOW_FILE_PREFIX[] = "QVOBJW";

// Bytes of file data per read or write command for a card whose largest
// command data is maxData; 0 when the card's figure leaves no room for data
// (the operations then refuse instead of looping).
u32 GmTokenFileReadChunk(u32 maxData);
u32 GmTokenFileWriteChunk(u32 maxData);

// A new handle for application index, unique in the context's file list;
// SLOT_ERR_NO_FREE when every draw collided.
QvErrorCode GmTokenFileNewHandle(BlkGmTokenCtxTag* ctx, u32 index, u32* handle);
