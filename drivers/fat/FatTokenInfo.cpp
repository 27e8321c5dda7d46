// What a FAT token says about itself to the Slot layer: the token
// information record, the label, random numbers, the USB ids and the
// card's language and character set.
#include "drivers/fat/FatTokenInfo.h"

#include <cstdio>
#include <cstring>

#include "common/QvSettings.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatDevice.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatImage.h"
#include "drivers/fat/FatToken.h"
#include "slot/QvDevPolicy.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"

namespace {

constexpr u32 kInfoAt = 0, kLabelAt = 4, kLabelLenAt = 36, kFlagsAt = 44, kPinMaxAt = 52, kPinMinAt = 53;
constexpr u32 kCustomerPfej = 0x4A454650, kCustomerPlx = 0x00504C58;
constexpr u16 kProtectedPathProduct = 0xD022;

u32 Le32(const u8* p)
{
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// The RSA/SM2 and hash capability codes of the profile's algorithm word.
QvErrorCode AlgorithmCode(u32 word, u32* code)
{
    struct Row {
        u32 high, value;
    };
    static constexpr Row kAsym[] = {{0x100, 0x200},       {0x200, 0x100},       {0x400, 0x400},
                                    {0x80000100, 1},      {0x80000200, 2},      {0x80000400, 4}};
    static constexpr Row kHash[] = {{1, 0}, {2, 1}, {16, 4}};
    u32 asym = 0, hash = 0;
    bool a = false, h = false;
    for (const Row& r : kAsym)
        if ((word & ~0xFFu) == r.high) asym = r.value, a = true;
    for (const Row& r : kHash)
        if ((word & 0xFF) == r.high) hash = r.value, h = true;
    if (!a) return SLOT_ERR_NOT_SUPPORTED;
    if (!h) return QV_ERR_NOT_SUPPORTED;
    *code = asym << 8 | hash;
    return 0;
}

// The card serial as hexadecimal text, its leading zero digits dropped.
u32 SerialText(const u8* serial, u32 n, u8* out /* 32 */)
{
    char text[2 * 32 + 1] = {};
    u32 len = 0;
    for (u32 i = 0; i < n && i < 32; ++i) len += static_cast<u32>(std::snprintf(text + len, 3, "%02X", serial[i]));
    u32 skip = 0;
    while (skip + 1 < len && text[skip] == '0') ++skip;
    const u32 keep = len - skip > 32 ? 32 : len - skip;
    std::memcpy(out, text + skip, keep);
    return keep;
}

}  // namespace

namespace {
// The size-query rule: out NULL gives the length, a short buffer
// QV_ERR_BUFFER_TOO_SMALL with it.
QvErrorCode Copy(const u8* src, u32 n, u8* out, u32* length)
{
    if (!out) {
        *length = n;
        return 0;
    }
    if (*length < n) {
        *length = n;
        return QV_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, src, n);
    *length = n;
    return 0;
}
}  // namespace

QvErrorCode FatTokenGetTokenInfo(u32 slot, BlkTokenInfoTag* out)
{
    if (!out) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) != 0 || !profile) return QV_ERR_INVALID_DATA;
    BlkDevPolicyTag* policy = nullptr;
    {
        void* blob = nullptr;
        u32 size = 0;
        if (FatDevGetBlob(slot, QV_ATTR_POLICY, &blob, &size) == 0 && size >= sizeof(BlkDevPolicyTag))
            policy = static_cast<BlkDevPolicyTag*>(blob);
    }
    // 588 (or a record not set up, size 0, as the Slot layer passes it
    // whole) gets the full layout; any other size the older one.
    const u32 size = out->size == kTokenInfoSize || out->size == 0 ? kTokenInfoSize : kTokenInfoSizeShort;
    BlkTokenInfoTag info;
    std::memset(&info, 0, sizeof info);
    // The caller's record, zeroed, gets the first 588 or 392 bytes.
    auto deliver = [&]() -> QvErrorCode {
        std::memset(out, 0, size);
        std::memcpy(out, &info, size);
        out->size = size;
        out->version = size == kTokenInfoSize ? kTokenInfoVersion : 0;
        return 0;
    };
    {
        char name[sizeof info.deviceName] = {};
        u32 n = sizeof name - 1;  // the last byte stays the terminator
        if (QvErrorCode rc = FatDevGetOps()->getAttr(slot, QV_ATTR_NAME, name, &n)) return rc;
        std::memcpy(info.deviceName, name, sizeof name);
        info.deviceName[sizeof info.deviceName - 1] = 0;
    }
    BlkFatCosInfoTag* cos = nullptr;
    if (QvErrorCode rc = FatCosGetInfo(slot, &cos)) return rc;
    u16 vendor = 0, product = 0;
    if (QvErrorCode rc = FatCosGetUsbIds(slot, &vendor, &product)) return rc;

    // What every token reports, with a file system or without.
    if (profile->snFromDeviceId == 1) {
        u32 n = sizeof info.serial;
        if (FatCosGetDeviceId(slot, info.serial, &n) == 0) info.serialLen = n;
    } else {
        info.serialLen = SerialText(ctx->serial, ctx->serialLen, info.serial);
    }
    info.hwVersion = info.fwVersion = ctx->cosVersion;
    info.vendorId = vendor;
    info.productId = product;
    info.tokenType = QV_TOKEN_TYPE_FAT;

    BlkFatTokenCtxTag* fs = nullptr;
    if (FatTokenGetFsCtx(slot, &fs) != 0 || FatTokenLoadInfoFile(fs) != 0) {
        // No file system yet: a token to be initialised, said so plainly
        // (the initialised flag clear) rather than leaving whatever the
        // caller's record held beside a success.
        return deliver();
    }
    const BlkFatTokenCacheTag* head = FatImageHead(fs);
    const u8* file = head->tokenInfo;
    const u32 labelLen = file[kLabelLenAt] <= 32 ? file[kLabelLenAt] : 32;
    std::memcpy(info.label, file + kLabelAt, labelLen);
    info.labelLen = labelLen;
    info.reserved = static_cast<u32>(cos->cap5to8[1]) << 16 | static_cast<u32>(cos->cap5to8[2]) << 8 |
                    cos->cap5to8[0];
    info.userPinMin = file[kPinMinAt];
    info.userPinMax = file[kPinMaxAt];
    u32 maximum = 0, remaining = 0, state = 0;
    if (QvErrorCode rc = FatCosGetPinInfo(slot, 1, &maximum, &remaining, &state)) return rc;
    info.userPinMaxTries = maximum;
    info.userPinRemaining = remaining;
    info.totalMemory = cos->capacity;
    u32 free1 = 0, free2 = 0;
    if (QvErrorCode rc = FatFsFreeBytes(fs, &free1, &free2)) return rc;
    BlkFatGeometryTag g;
    std::memcpy(&g, &fs->geo, sizeof g);  // the context is packed
    info.freeMemory = free1 + free2;
    info.totalMemory2[0] = g.cluster * g.c1 + g.unitSize * g.unitCount;
    info.totalMemory2[1] = g.cluster * g.c2;
    info.freeMemory2[0] = free1;
    info.freeMemory2[1] = free2;
    info.driverWord = file[FAT_TOKEN_INFO_CNT_COUNT];
    u32 flags = Le32(file + kFlagsAt) | kTokenFlagInitialized;
    if (ctx->cosVersion > 0x1FF || ctx->customerTag == kCustomerPfej || ctx->customerTag == kCustomerPlx) {
        if (state & 1)
            flags &= ~kTokenFlagUserPinToBeChanged;
        else
            flags |= kTokenFlagUserPinToBeChanged;
    }
    if (head->flags & FAT_IMAGE_FLAG_KIND4) flags |= 0x10000000;
    info.flags = flags;
    info.driverWords[0] = g.unitEntries ? g.unitEntries : 0xFFFFFFFF;
    if (vendor == (QvSettingU32("usb.maker_vid", 0x3A59) & 0xFFFF) && product == kProtectedPathProduct)
        info.flags |= kTokenFlagProtectedAuthPath;
    info.defaultAppOpen = 1;
    info.manufacturerLen = static_cast<u32>(strnlen(profile->manufacturer, sizeof profile->manufacturer));
    std::memcpy(info.manufacturer, profile->manufacturer, info.manufacturerLen);
    info.issuerLen = static_cast<u32>(strnlen(profile->caName, sizeof profile->caName));
    std::memcpy(info.issuer, profile->caName, info.issuerLen);
    info.symmAlgs = 0x73605;
    info.asymAlgs = 15;
    info.hashAlgs = 38;
    if (QvErrorCode rc = AlgorithmCode(profile->hostCipherAlg, &info.devAuthAlg)) return rc;
    info.maxDataPart = 0x797;
    info.commandBuffer = 0x80000000;
    info.deviceKind = policy && policy->pinEntryModes[0] == kPinEntryByToken ? 4 : 1;
    info.verifyMethod = policy && policy->flags == 0 ? 3 : 2;
    info.driverWords[1] = 0xFFFFFFFF;
    return deliver();
}

QvErrorCode FatTokenChangeLabel(u32 slot, const char* label, u32 length)
{
    if ((!label && length) || length > 32) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    if (QvErrorCode rc = FatFsSelectCtx(ctx, FAT_FILE_HEADER)) return rc;
    if (QvErrorCode rc = FatFsFind(ctx, FAT_FILE_TOKEN_INFO, nullptr, 0, 1, nullptr)) return rc;
    u8 field[33] = {};
    if (length) std::memcpy(field, label, length);
    field[32] = static_cast<u8>(length);
    if (QvErrorCode rc = FatFsFileWrite(ctx, kLabelAt, sizeof field, field)) return rc;
    FatImageHead(ctx)->cacheFlags &= ~FAT_CACHE_TOKEN_INFO;
    return FatTokenSetEvent(slot, 0x10);
}

QvErrorCode FatTokenGenRand(u32 slot, u8* buffer, u32 length)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    const FatHookRandom random = FatTokenGetHooks()->GetRandom;
    if (!random) return QV_ERR_INVALID_DATA;
    if (QvErrorCode rc = random(slot, 0, buffer, length)) return rc;
    const u32 keep = length < sizeof ctx->lastChallenge ? length : sizeof ctx->lastChallenge;
    std::memcpy(ctx->lastChallenge, buffer, keep);
    ctx->lastChallengeLen = keep;
    return 0;
}

QvErrorCode FatTokenGetDeviceIds(u32 slot, u16* vendor, u16* product)
{
    u16 v = 0, p = 0;
    if (QvErrorCode rc = FatCosGetUsbIds(slot, &v, &p)) return rc;
    if (vendor) *vendor = v;
    if (product) *product = p;
    return 0;
}

QvErrorCode FatTokenGetCharSetList(u32 slot, u32* list, u32* count) { return FatCosGetCharSetList(slot, list, count); }
QvErrorCode FatTokenGetCharSet(u32 slot, u32* charSet) { return FatCosGetCharSet(slot, charSet); }
QvErrorCode FatTokenSetCharSet(u32 slot, u32 charSet) { return FatCosSetCharSet(slot, static_cast<u8>(charSet)); }
QvErrorCode FatTokenGetLangIdList(u32 slot, u32* list, u32* count) { return FatCosGetLangIdList(slot, list, count); }
QvErrorCode FatTokenGetLangId(u32 slot, u32* langId) { return FatCosGetLangId(slot, langId); }
QvErrorCode FatTokenSetLangId(u32 slot, u32 langId) { return FatCosSetLangId(slot, static_cast<u8>(langId)); }

// ---- warning message, media id, raw APDUs -------------------------------------------------

QvErrorCode FatTokenSetWarningMsg(u32 slot, const char* text)
{
    if (!text) return SLOT_ERR_PARAM;
    const size_t n = strnlen(text, kFatWarningMax + 1);
    if (n > kFatWarningMax) return SLOT_ERR_PARAM;
    // Stored without its terminator; an empty text removes the message.
    return FatDevSetBlob(slot, QV_ATTR_WARNING_TEXT, n ? text : nullptr, static_cast<u32>(n));
}

QvErrorCode FatTokenGetDevData(u32 slot, u8* out, u32* length)
{
    if (!length) return SLOT_ERR_PARAM;
    char text[kFatWarningMax + 1] = {};
    void* blob = nullptr;
    u32 size = 0;
    if (FatDevGetBlob(slot, QV_ATTR_WARNING_TEXT, &blob, &size) == 0 && blob) {
        if (size > kFatWarningMax) size = kFatWarningMax;  // written by this driver only; kept in its bound
        std::memcpy(text, blob, size);
    } else {
        size = 0;
    }
    return Copy(reinterpret_cast<const u8*>(text), size + 1, out, length);
}

QvErrorCode FatTokenGetMediaId(u32 slot, u8* out, u32* length)
{
    if (!length) return SLOT_ERR_PARAM;
    u16 version = 0;
    if (QvErrorCode rc = FatCosGetVersion(slot, 0x0201, &version)) return rc;
    return FatCosGetDeviceId(slot, out, length);
}

QvErrorCode FatTokenSendApdu(u32 slot, u32 viaHook, const u8* cmd, u32 length, u8* rsp, u32* rspLen)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    if (!cmd || length < 4) return SLOT_ERR_PARAM;
    if (!viaHook) return FatCosTransmit(ctx->slot, cmd, length, rsp, rspLen);
    const FatHookTransmit transmit = FatTokenGetHooks()->Transmit;
    if (!transmit) return QV_ERR_INVALID_DATA;
    return transmit(slot, cmd, length, rsp, rspLen);
}
