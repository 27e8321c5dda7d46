// Token information, initialisation and parameters: the records the Slot
// layer shares with the token drivers and the providers, and the Slot
// functions of the family.
#pragma once
#include <cstddef>
#include <cstring>

#include "common/QvTypes.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotApi.h"

struct BlkSlotCtxTag;

// The token information record (version 2).  An interface record: the caller
// sets size and version; the driver fills the rest.  Little-endian.
constexpr u32 kTokenInfoSize = 588;
constexpr u32 kTokenInfoVersion = 2;
// The earlier, shorter layout: the same fields up to the device name.
constexpr u32 kTokenInfoSizeShort = 392;

// Token-flag values of the flags word (the PKCS#11 token flags).
constexpr u32 kTokenFlagRng = 0x1;
constexpr u32 kTokenFlagLoginRequired = 0x4;
constexpr u32 kTokenFlagUserPinInitialized = 0x8;
constexpr u32 kTokenFlagProtectedAuthPath = 0x100;
constexpr u32 kTokenFlagInitialized = 0x400;
constexpr u32 kTokenFlagUserPinToBeChanged = 0x80000;
// Verification method of a token whose sensor matches fingerprints.
constexpr u32 kTokenVerifyFingerprint = 5;

struct BlkTokenInfoTag {
    u32 size;
    u32 version;
    u8 label[32];  // not terminated when it fills the field
    u32 labelLen;
    u8 serial[32];  // the token's media id
    u32 serialLen;
    u32 reserved;
    u32 userPinMin;
    u32 userPinMax;
    u32 userPinMaxTries;   // 0 when no default application is open
    u32 userPinRemaining;  // 0 when no default application is open
    u32 totalMemory;
    u32 freeMemory;
    u32 totalMemory2[2];
    u32 freeMemory2[2];
    u32 driverWord;  // 0xFFFFFFFF when the token reports none
    u32 flags;
    char deviceName[260];
    u32 defaultAppOpen;
    char manufacturer[64];
    u32 manufacturerLen;
    char issuer[64];
    u32 issuerLen;
    u32 hwVersion;  // major << 16 | minor
    u32 fwVersion;
    u32 symmAlgs;
    u32 asymAlgs;
    u32 hashAlgs;
    u32 devAuthAlg;
    u32 maxDataPart;  // command buffer size minus 105
    u32 commandBuffer;
    u16 vendorId;
    u16 productId;
    u32 deviceKind;
    u32 verifyMethod;  // kTokenVerifyFingerprint: the token matches fingerprints
    u32 driverWords[2];
    u32 tokenType;
};
static_assert(sizeof(BlkTokenInfoTag) == kTokenInfoSize, "the token information record is 588 bytes");
static_assert(offsetof(BlkTokenInfoTag, label) == 8, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, serial) == 44, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, userPinMin) == 84, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, totalMemory) == 100, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, driverWord) == 124, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, flags) == 128, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, deviceName) == 132, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, defaultAppOpen) == 392, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, manufacturer) == 396, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, issuer) == 464, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, hwVersion) == 532, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, maxDataPart) == 556, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, vendorId) == 564, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, deviceKind) == 568, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, verifyMethod) == 572, "BlkTokenInfoTag layout");
static_assert(offsetof(BlkTokenInfoTag, tokenType) == 584, "BlkTokenInfoTag layout");

// A record ready to be filled: zeroed, with the size and version set.
inline void SlotTokenInfoPrepare(BlkTokenInfoTag* info)
{
    std::memset(info, 0, sizeof *info);
    info->size = kTokenInfoSize;
    info->version = kTokenInfoVersion;
}

// Token-initialisation parameters.  Kinds 0..3; for kind 3 the bytes after
// the first two words carry the GM driver's override form instead, which the
// driver reads from the same memory (GmTokenInitBlock).
constexpr u32 kInitTokenNoLength = 0xFFFFFFFF;  // "no label" / "no PIN"
struct BlkInitTokenParamTag {
    u32 kind;
    u32 word;
    char label[64];
    u32 labelLen;  // 0..64 or kInitTokenNoLength
    u8 pin[64];
    u32 pinLen;  // 0..64 or kInitTokenNoLength
    u8 userPinRetries;
    u8 pad[3];
    u32 cachePin;  // kind 1: cache the PIN after the initialisation
    u32 words[4];
    u32 furtherLen;  // at most 32 for kind 1
    u8 further[32];
};
static_assert(offsetof(BlkInitTokenParamTag, labelLen) == 72, "BlkInitTokenParamTag layout");
static_assert(offsetof(BlkInitTokenParamTag, pinLen) == 140, "BlkInitTokenParamTag layout");
static_assert(offsetof(BlkInitTokenParamTag, userPinRetries) == 144, "the retry count is byte 144");
static_assert(offsetof(BlkInitTokenParamTag, cachePin) == 148, "BlkInitTokenParamTag layout");
static_assert(offsetof(BlkInitTokenParamTag, furtherLen) == 168, "BlkInitTokenParamTag layout");
static_assert(sizeof(BlkInitTokenParamTag) == 204, "BlkInitTokenParamTag is 204 bytes");
// The driver's kind-3 override form (u32 kind, 4 bytes, 48 bytes of
// overrides) lies within the record.
static_assert(sizeof(BlkInitTokenParamTag) >= 8 + 48, "the kind-3 override form fits the record");

// Extended parameter ids.
constexpr u32 kParamExClearCache = 3;
constexpr u32 kParamExValue = 4;
constexpr u32 kParamExCommand = 5;
constexpr u32 kParamExData = 6;
constexpr u32 kParamExClearPinState = 7;
constexpr u32 kParamExFpMatch = 8;
constexpr u32 kParamExDrv9 = 9;
constexpr u32 kParamExDrv10 = 10;
constexpr u32 kParamExDataChanged = 11;
constexpr u32 kParamExRecord = 0;
constexpr u32 kParamExHashData = 2;
constexpr u32 kParamExAttachId = 12;

QV_EXPORT u32 SlotGetTokenInfo(u32 slot, BlkTokenInfoTag* info);
QV_EXPORT u32 SlotInitToken(u32 slot, const BlkInitTokenParamTag* param);
QV_EXPORT u32 SlotInitTokenRemote(u32 slot, const BlkRemoteAuthTag* auth, const BlkInitTokenParamTag* param, u32 extra1,
                                  u32 extra2);
QV_EXPORT u32 SlotGetRemoteAuthParamEx(u32 handle, u32 kind, u8* buffer, u32 inLen, u32* outLen, void* extra);
QV_EXPORT u32 SlotGetRemoteAuthParam(u32 handle, u32 kind, u8* buffer, u32* outLen, void* extra);
QV_EXPORT u32 SlotChangeLabel(u32 slot, const char* label);
QV_EXPORT u32 SlotGetParam(u32 slot, void* record);
QV_EXPORT u32 SlotSetParam(u32 slot, const void* record);
QV_EXPORT u32 SlotGetParamEx(u32 slot, u32 id, u8* out, u32* length, u32 extra);
QV_EXPORT u32 SlotSetParamEx(u32 handle, u32 id, const u8* data, u32 length, u32 extra, void* further);

// Acquire, the driver's SetDrvParam, release.
u32 SlotCtxSetDrvParam(u32 slot, u32 id, const u8* data, u32 length, u32 extra);

// The raw data a hash handle keeps for signing, for SlotGetParamEx id 2.  The
// hash family defines it; until it does, every handle is unknown.
u32 SlotHashKeptData(BlkSlotCtxTag* ctx, u32 hashHandle, const u8** data, u32* length);
