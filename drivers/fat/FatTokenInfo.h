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
// The label of a full record built by FatTokenGetTokenInfo, without a
// terminator, with the size-query rule: length NULL QV_ERR_INVALID_PARAM,
// label NULL the length only, too small QV_ERR_BUFFER_TOO_SMALL with the
// length needed.  A token without a file system has an empty label.
QvErrorCode FatTokenGetTokenInfoRecord(u32 slot, char* label, u32* length);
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

// ---- parameters, protect key, reset ---------------------------------------------------------
#pragma pack(push, 1)
// The extended parameters (32 bytes at the start of the caller's record,
// whatever id the caller asked for).
struct BlkFatParamExTag {
    u32 zero;
    u8 confirmStyle;      // the device policy's confirmation-style word
    u32 sharedKeyArea;    // the card shares one key area between the usages
    u8 deviceByte5;       // byte 5 of the device-parameter record
    u16 cosVersion;
    u16 vendorId;
    u16 productId;
    u32 unsupportedHash;  // the first of SHA-1 .. SHA-512 the device does not support, 0 none
    u32 sm3;              // QV_HASH_SM3
    u32 signTimeout;      // the signing confirmation's time-out; 0 with confirmation style 1
    u32 cosFlagBit6;      // the COS information word at byte 36
};
// The card parameter of GetParam and SetParam: its third word.
struct BlkFatParamTag {
    u32 reserved[2];
    u32 value;
};
// The protect-key information: two words (read high byte first) and 14
// further bytes.  The first is the update counter, two ASCII decimal digits
// (the units digit in the low byte).
struct BlkFatProtectKeyInfoTag {
    u16 counter;
    u16 second;
    u8 rest[14];
};
// A protect key to set: its length and bytes.
constexpr u32 FAT_PROTECT_KEY_MAX = 228;
struct BlkFatProtectKeyTag {
    u32 length;
    u8 key[FAT_PROTECT_KEY_MAX];
};
#pragma pack(pop)
static_assert(sizeof(BlkFatParamExTag) == 32 && offsetof(BlkFatParamExTag, sharedKeyArea) == 5 &&
                  offsetof(BlkFatParamExTag, cosVersion) == 10 && offsetof(BlkFatParamExTag, unsupportedHash) == 16 &&
                  offsetof(BlkFatParamExTag, cosFlagBit6) == 28,
              "BlkFatParamExTag layout");
static_assert(sizeof(BlkFatParamTag) == 12 && offsetof(BlkFatParamTag, value) == 8, "BlkFatParamTag layout");
static_assert(sizeof(BlkFatProtectKeyInfoTag) == 18, "BlkFatProtectKeyInfoTag layout");
static_assert(sizeof(BlkFatProtectKeyTag) == 232, "BlkFatProtectKeyTag layout");

// The device policy's hash support words: the first four words of its first
// feature block, for SHA-1, SHA-256, SHA-384 and SHA-512.
constexpr u32 FAT_POLICY_HASH_SUPPORT_AT = 0;

QvErrorCode FatTokenGetParamEx(u32 slot, u8* record /* QV_TOKEN_PARAMEX_SIZE */);
// The card's one-byte parameter into the record's value word; a card that
// does not answer reads as 1 (the operation still succeeds).
QvErrorCode FatTokenGetParam(u32 slot, void* record);
// Sets the parameter with the confirmation dialog (kind 13) shown at once.
QvErrorCode FatTokenSetParam(u32 slot, const void* record);
// The signing confirmation's time-out on the card (kind 14's dialog shown
// at once); the card's result comes back as it is.
QvErrorCode FatTokenSet2GSignTimeOut(u32 slot, u32 seconds);
QvErrorCode FatTokenGetProtectKeyInfo(u32 slot, void* record);
// Edition ZQBK only (else SLOT_ERR_NOT_SUPPORTED).  A 24-byte key on a card
// OS of 512 or later carries the time block: the next counter, "00", the
// local time (14 digits) and the 4-byte tail of the setting
// "fat.protect_key_tail" (hex, no built-in value: unset or not 4 bytes gives
// QV_ERR_INVALID_DATA and nothing is sent).
QvErrorCode FatTokenUpdateProtectKey(u32 slot, const void* record);
constexpr u32 FAT_CUSTOMER_ZQBK = 0x5A51424B;
// The counter after c: 09 -> 10, 99 -> 01; a word that is not two ASCII
// digits (a card that never had a key) counts as 00.
u16 FatProtectKeyCounterNext(u16 counter);
// The answer to reset.
QvErrorCode FatTokenReset(u32 slot, u8* atr, u32* length);
// 48 bytes: u16 vendor id, u16 product id, u16 card OS version, the device
// identification (at most 32 bytes) with its u32 length at 40, and the
// device policy word at 308 at 44.
constexpr u32 FAT_CTX_VALUES_SIZE = 48;
QvErrorCode FatTokenGetCtxValues(u32 slot, u8* out /* FAT_CTX_VALUES_SIZE */);
QvErrorCode FatTokenGetDevPinInfo(u32 slot, u32 type, u32* maximum, u32* remaining, u32* isInitial);

// ---- driver parameters -----------------------------------------------------------------------
// Id 9: the u32 data[0] kept in the context (at least 4 bytes); id 10:
// data {u32, u32 container, u32 usage} records the container's certificate
// in the certificate-information list.  Other ids: SLOT_ERR_PARAM.
constexpr u32 FAT_DRV_PARAM_9 = 9, FAT_DRV_PARAM_CERT_INFO = 10;
QvErrorCode FatTokenSetDrvParam(u32 slot, u32 id, const u8* data, u32 length, u32 extra);
// Id 9 only (else SLOT_ERR_PARAM); length below 4: SLOT_ERR_OUTPUT_SMALL.
QvErrorCode FatTokenGetDrvParam(u32 slot, u32 id, u8* out, u32 length);
