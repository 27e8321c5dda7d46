// The FAT operations that describe the token to the Slot layer: its
// information record, label, random numbers, USB ids, language and
// character set.
#pragma once
#include "slot/QvTokenFunList.h"

// The record's size word selects the layout: 588 the full record (version
// 2), any other value the older 392 bytes (version 0).  A token without a
// file system (or whose token-information file cannot be read) gets a
// zeroed record with its serial, versions, USB ids and family and the
// initialised flag clear.
QvErrorCode FatTokenGetTokenInfo(u32 slot, BlkTokenInfoTag* info);
// At most 32 bytes (SLOT_ERR_PARAM past it): written zero-padded with its
// length byte at offset 4 of the token-information file; event 0x10.
QvErrorCode FatTokenChangeLabel(u32 slot, const char* label, u32 length);
// Card random numbers through hook slot 2; the first 32 bytes (or fewer)
// are kept in the context as the last challenge.
QvErrorCode FatTokenGenRand(u32 slot, u8* buffer, u32 length);
QvErrorCode FatTokenGetDeviceIds(u32 slot, u16* vendor, u16* product);
QvErrorCode FatTokenGetCharSetList(u32 slot, u32* list, u32* count);
QvErrorCode FatTokenGetCharSet(u32 slot, u32* charSet);
QvErrorCode FatTokenSetCharSet(u32 slot, u32 charSet);
QvErrorCode FatTokenGetLangIdList(u32 slot, u32* list, u32* count);
QvErrorCode FatTokenGetLangId(u32 slot, u32* langId);
QvErrorCode FatTokenSetLangId(u32 slot, u32 langId);

// The warning message (device attribute 260): at most kFatWarningMax bytes
// (longer: SLOT_ERR_PARAM), kept without its terminator; GetDevData returns
// it NUL-terminated with the size-query rule (QV_ERR_BUFFER_TOO_SMALL).
constexpr u32 kFatWarningMax = 1024;
QvErrorCode FatTokenSetWarningMsg(u32 slot, const char* text);
QvErrorCode FatTokenGetDevData(u32 slot, u8* out, u32* length);
// The device identification (hook slot 1), after the card OS version.
QvErrorCode FatTokenGetMediaId(u32 slot, u8* out, u32* length);
// A raw APDU: viaHook through hook slot 0, else plain (mode 0).
QvErrorCode FatTokenSendApdu(u32 slot, u32 viaHook, const u8* cmd, u32 length, u8* rsp, u32* rspLen);
