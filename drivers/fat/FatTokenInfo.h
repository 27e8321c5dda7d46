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
