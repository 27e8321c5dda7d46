// Token-wide operations of the GM driver: token information, label and media
// id, random numbers, raw commands, reset, initialisation, the dialog context
// and the driver parameters.  Most read the device information of the token
// cache and forget it after a change, so the next reader fetches it anew.
#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "drivers/CardDevice.h"
#include "drivers/gm/GmApdu.h"
#include "drivers/gm/GmHooks.h"
#include "drivers/gm/GmTokenApp.h"
#include "drivers/gm/GmTokenCnt.h"
#include "drivers/gm/GmTokenPin.h"
#include "slot/QvProductCfg.h"
#include "slot/TokenDrvReg.h"
#include "slot/SlotTokenInfo.h"

namespace {

constexpr u32 kLabelMax = 32;
// Caps how far GmTokenSetWarningMsg scans its text: a 5000-character text is stored as its first
// 4096 bytes.
constexpr u32 kWarningTextMax = 4096;
constexpr u32 kDeviceAttrName = 3;
constexpr u32 kDeviceAttrWarning = 260;
constexpr u32 kSensorFingerprint = 5;
constexpr u32 kSm4Block = 16;
constexpr u32 kCommandOverhead = 105;

// Offsets of the dialog context record the UI requests read (packed).
constexpr u32 kUiCtxSlot = 0, kUiCtxMode = 4, kUiCtxWait = 8, kUiCtxText = 12, kUiCtxTextLen = 524,
              kUiCtxLimits = 526, kUiCtxTextMax = 512;

// The copy goes through memcpy, so the offset need not be aligned for a u32; the value lands in
// the host's byte order.
void Put32(u8* r, u32 at, u32 v) { memcpy(r + at, &v, 4); }

// Returns the number of bytes stored, which callers record as the field's length, so that length
// cannot exceed the field. Forty bytes into a 32-byte field store and report 32. No terminator is
// added.
u32 Copy(void* dst, const void* src, u32 len, u32 cap)
{
    const u32 n = len < cap ? len : cap;
    memcpy(dst, src, n);
    return n;
}

}  // namespace

QvErrorCode GmTokenGetDeviceIds(u32 slot, u16* vendorId, u16* productId)
{
    // Fetched only so that a slot without a driver context fails here; the ids themselves come
    // from the device layer.
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGet(slot, &ctx)) return rc;
    return GmDevGetIds(slot, vendorId, productId);
}

QvErrorCode GmTokenGetTokenInfo(u32 slot, BlkTokenInfoTag* info)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (QvErrorCode rc = TokenDrvGetProductConfig(&cfg)) return rc;
    if (!info) return SLOT_ERR_PARAM;
    // Whatever is not set below stays zero, such as the PIN counts and defaultAppOpen when the
    // default application does not open. A failure further down returns with the record partly
    // filled, so only a zero result makes it usable.
    memset(info, 0, sizeof *info);
    info->size = kTokenInfoSize;
    info->version = kTokenInfoVersion;
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = GmTokenLoadDevInfo(slot, ctx->image, &di)) return rc;

    info->labelLen = Copy(info->label, di->label, di->labelLen, sizeof info->label);
    info->serialLen = Copy(info->serial, di->mediaId, di->mediaIdLen, sizeof info->serial);
    info->userPinMin = cfg->userPinMin;
    info->userPinMax = cfg->userPinMax;
    info->totalMemory = info->totalMemory2[0] = info->totalMemory2[1] = di->totalSpace;
    info->freeMemory = info->freeMemory2[0] = info->freeMemory2[1] = di->freeSpace;
    info->driverWord = di->word260;

    u32 flags = 0;
    if (cfg->defaultAppNamePresent == 1) {
        // The token is initialised where its default application opens; the
        // card's own word that there is none says it is not.  Any other
        // failure says nothing of it, and the call fails.
        BlkGmAppSharedTag* app = nullptr;
        const QvErrorCode held = GmTokenDefaultAppHold(ctx, &app);
        if (held != 0 && held != QV_SW_NO_DATA && held != QV_SW_NO_FILE) return held;
        if (held == 0 && app) {
            flags |= kTokenFlagInitialized | kTokenFlagUserPinInitialized;
            info->defaultAppOpen = 1;
            u32 remaining = 0, maxTries = 0, isDefault = 0;
            // The retry counts are read from the card's default application, so a failure here
            // fails the whole call even though the application opened.
            if (QvErrorCode rc = GmTokenPinInfoRead(slot, app, 1, &remaining, &maxTries, &isDefault)) return rc;
            info->userPinMaxTries = maxTries;
            info->userPinRemaining = remaining;
            if (isDefault == 1) flags |= kTokenFlagUserPinToBeChanged;
        }
    } else {
        // Without a configured default application there is nothing to probe: the token is
        // reported as initialised, with no user PIN flag and zero PIN counts.
        flags = kTokenFlagInitialized;
    }
    if (di->sensorKind == kSensorFingerprint) flags |= kTokenFlagProtectedAuthPath;
    info->flags = flags | kTokenFlagRng | kTokenFlagLoginRequired;

    // The device name is optional: with no operation table, no getAttr or a failing one, the field
    // stays empty and the call goes on.
    const BlkCardDevOpsTag* dev = CardDevGetOps();
    if (dev && dev->getAttr) {
        char text[sizeof info->deviceName] = {};
        u32 nameLen = sizeof text;
        // Always terminated: the last byte of the field stays zero.
        if (dev->getAttr(slot, kDeviceAttrName, text, &nameLen) == 0) memcpy(info->deviceName, text, sizeof text - 1);
    }
    info->manufacturerLen = Copy(info->manufacturer, di->manufacturer, di->manufacturerLen, sizeof info->manufacturer);
    info->issuerLen = Copy(info->issuer, di->issuer, di->issuerLen, sizeof info->issuer);
    // Major goes in the high half, minor in the low: 2 and 5 give 0x00020005. The mask keeps a
    // large minor from spilling into the major.
    info->hwVersion = (di->cosMajor << 16) + (di->cosMinor & 0xFFFF);
    info->fwVersion = (di->cosVersion0 << 16) + di->cosVersion1;
    info->symmAlgs = di->symmCaps;
    info->asymAlgs = di->asymCaps;
    info->hashAlgs = di->hashCaps;
    info->devAuthAlg = di->devAuthAlg;
    // What is left of a command for data once the overhead is taken off: 1024 gives 919. The full
    // figure goes into commandBuffer.
    info->maxDataPart = di->maxCommandData - kCommandOverhead;
    info->commandBuffer = di->maxCommandData;
    u16 vid = 0, pid = 0;
    // The result is not checked: both ids start at zero, and a failure here does not fail the
    // call.
    GmDevGetIds(slot, &vid, &pid);
    info->vendorId = vid;
    info->productId = pid;
    info->deviceKind = di->deviceKind;
    info->verifyMethod = di->sensorKind;
    info->driverWords[0] = di->word264;
    info->driverWords[1] = di->word268;
    info->tokenType = ctx->image->tokenType;
    return 0;
}

QvErrorCode GmTokenGenRand(u32 slot, u8* buffer, u32 length)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGet(slot, &ctx)) return rc;
    const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
    // Random bytes come only through the hook table; without that hook the call fails and the
    // buffer is left untouched.
    if (!hooks || !hooks->GetRandom) return QV_ERR_INVALID_DATA;
    return hooks->GetRandom(slot, 1, buffer, length);
}

QvErrorCode GmTokenChangeLabel(u32 slot, const char* label, u32 length)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    // A label of exactly 32 bytes is accepted; text has one byte more, so it stays zero-terminated
    // even then.
    if (!label || length > kLabelMax) return SLOT_ERR_PARAM;
    char text[kLabelMax + 1] = {};
    memcpy(text, label, length);
    if (QvErrorCode rc = GmApduSetLabel(slot, text, length)) return rc;
    // Done only after the card took the label; on a refusal the cached information still matches
    // the card.
    GmTokenDevInfoChanged(ctx);
    return 0;
}

QvErrorCode GmTokenSetWarningMsg(u32 slot, const char* text)
{
    if (!text) return SLOT_ERR_PARAM;
    // The length leaves out the terminator, so GmTokenGetDevData, which reads this same attribute
    // back, has to go by the blob's size.
    return CardDevSetBlob(slot, kDeviceAttrWarning, text, static_cast<u32>(strnlen(text, kWarningTextMax)));
}

QvErrorCode GmTokenGetDevData(u32 slot, u8* buffer, u32* length)
{
    void* blob = nullptr;
    u32 size = 0;
    if (QvErrorCode rc = CardDevGetBlob(slot, kDeviceAttrWarning, &blob, &size)) return rc;
    return QvGetReturnString(blob, size, reinterpret_cast<char*>(buffer), length);
}

QvErrorCode GmTokenGetMediaId(u32 slot, u8* buffer, u32* length)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    BlkGmDevInfoTag* di = nullptr;
    if (QvErrorCode rc = GmTokenLoadDevInfo(slot, ctx->image, &di)) return rc;
    // The recorded length is held to the array's size before it is used, so a larger figure cannot
    // read past mediaId.
    const u32 n = di->mediaIdLen < sizeof di->mediaId ? di->mediaIdLen : static_cast<u32>(sizeof di->mediaId);
    return QvGetReturnData(di->mediaId, n, buffer, length);
}

QvErrorCode GmTokenChangeMediaId(u32 slot, const u8* data, u32 length)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    BlkGmDevInfoTag* di = nullptr;
    // Loaded before the card command, so that a failed load changes nothing on the card and the
    // record to wipe afterwards is at hand.
    if (QvErrorCode rc = GmTokenLoadDevInfo(slot, ctx->image, &di)) return rc;
    if (QvErrorCode rc = GmApduSetMediaId(slot, data, length)) return rc;
    // The old id is wiped at once as well as the information being marked changed, so this record
    // cannot supply it again.
    memset(di->mediaId, 0, sizeof di->mediaId);
    di->mediaIdLen = 0;
    GmTokenDevInfoChanged(ctx);
    return 0;
}

QvErrorCode GmTokenSendApdu(u32 slot, u32 throughHook, const u8* command, u32 length, u8* response,
                            u32* responseLength)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGet(slot, &ctx)) return rc;
    // Any nonzero throughHook selects the secure route, zero the plain one. The driver does not
    // inspect the command here, nor drop cached state for what it may change.
    return GmApduTransmit(slot, throughHook ? GmRoute::Secure : GmRoute::Plain, command, length, response,
                          responseLength);
}

QvErrorCode GmTokenReset(u32 slot, u8* atr, u32* length)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGet(slot, &ctx)) return rc;
    // The ATR from the device layer is the whole result; nothing cached in the context is dropped
    // here.
    return GmDevGetAtr(slot, atr, length);
}

// Fills a packed record by byte offset. It needs the product configuration but no driver context,
// and a missing token text does not make it fail.
QvErrorCode GmTokenUiGetContext(u32 slot, u8 app, u32 flags, BlkUiContextTag* context)
{
    const BlkProductCfgTag* cfg = nullptr;
    if (QvErrorCode rc = TokenDrvGetProductConfig(&cfg)) return rc;
    if (!context) return SLOT_ERR_PARAM;
    u8* r = reinterpret_cast<u8*>(context);
    Put32(r, kUiCtxSlot, slot);
    Put32(r, kUiCtxMode, cfg->dialogMode);
    Put32(r, kUiCtxWait, 0);  // the driver has no wait parameter to offer
    // Carries the capacity into the hook and the text's length out of it.
    u16 textLen = kUiCtxTextMax;
    // The order is part of the record's layout: minimum then maximum for the user PIN, the SO PIN
    // and the label, 24 bytes from offset 526.
    const u32 limits[6] = {cfg->userPinMin, cfg->userPinMax, cfg->soPinMin, cfg->soPinMax, cfg->labelMin,
                           cfg->labelMax};
    memcpy(r + kUiCtxLimits, limits, sizeof limits);
    const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
    if (!hooks || !hooks->GetTokenInfoBlob || hooks->GetTokenInfoBlob(slot, app, flags, r + kUiCtxText, &textLen) != 0)
        textLen = 0;
    // A length beyond the text area is treated as no text at all rather than cut to 512.
    if (textLen > kUiCtxTextMax) textLen = 0;
    memcpy(r + kUiCtxTextLen, &textLen, 2);
    return 0;
}

QvErrorCode GmTokenSetParamExValue(u32 slot, u32 value)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGet(slot, &ctx)) return rc;
    // Kept in this context only: no card command is sent and the value is not checked.
    ctx->signMode = value;
    return 0;
}

QvErrorCode GmTokenSetParamExData(u32 slot, const u8* data, u32 length)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGet(slot, &ctx)) return rc;
    // The data is four bytes followed by whole 16-byte blocks, possibly none: 4, 20 and 36 pass,
    // 16 does not. The test for less than 4 must come first, since the unsigned subtraction would
    // wrap.
    if (!data || length < 4 || (length - 4) % kSm4Block != 0) return SLOT_ERR_PARAM;
    return GmApduSetParamData(slot, data, length);
}

QvErrorCode GmTokenSetParamExCommand(u32 slot)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    if (QvErrorCode rc = GmApduSetParamCommand(slot)) return rc;
    // Unlike GmTokenSetParamExData, this step drops the device information and counts a change, so
    // that other readers look at the card again.
    GmTokenDevInfoChanged(ctx);
    GmTokenCountEvent(ctx, SLOT_EVENT_DATA_CHANGED);
    return 0;
}

// The hook initialises the card; the rest brings this process's view in line with it. New device
// information is first loaded into a scratch image, then the cache is rebuilt from it and
// everything remembered of the old contents is forgotten.
QvErrorCode GmTokenInitToken(u32 slot, const BlkInitTokenParamTag* param)
{
    BlkGmTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = GmTokenCtxGetBound(slot, &ctx)) return rc;
    const BlkGmTokenHooksTag* hooks = GmTokenGetHooks();
    if (!hooks || !hooks->InitTokenHook) return QV_ERR_INVALID_DATA;
    if (QvErrorCode rc = hooks->InitTokenHook(slot, param)) return rc;

    BlkGmTokenCacheTag* scratch = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&scratch), nullptr, GM_CACHE_SCRATCH_SIZE)) return QV_ERR_NO_MEMORY;
    // The card changed: its device information is read afresh.
    CardDevSetBlob(slot, QV_ATTR_DRIVER_INFO, nullptr, 0);
    BlkGmDevInfoTag* di = nullptr;
    QvErrorCode rc = GmTokenLoadDevInfo(slot, scratch, &di);
    // The cache and lists are replaced only once the new information has been read. Otherwise they
    // stay as they were and the load's error is returned, although the card has already been
    // initialised.
    if (rc == 0) {
        BlkGmTokenCacheTag* image = ctx->image;
        // Keep the header, stamp and counters; every application, container
        // and fingerprint record starts empty.
        memcpy(scratch, image, offsetof(BlkGmTokenCacheTag, devInfoFlags));
        // By now scratch holds the live header before devInfoFlags and the newly loaded contents
        // from there on, so copying it back renews everything but the header.
        memcpy(image, scratch, GM_CACHE_SCRATCH_SIZE);
        image->attrArea.length = 0;
        QvMemSafeClear(image->attrArea.data, sizeof image->attrArea.data);

        // A null key and comparison remove every item, but the list itself stays: file operations
        // refuse to run when fileList is null.
        if (ctx->fileList) QvListRemoveAll(ctx->fileList, nullptr, nullptr);
        if (ctx->skeyList) QvListRemoveAll(ctx->skeyList, nullptr, nullptr);
        if (ctx->sm2KeyList) QvListRemoveAll(ctx->sm2KeyList, nullptr, nullptr);
        ctx->remoteKeyLen = 0;
        QvMemSafeClear(ctx->remoteKey, sizeof ctx->remoteKey);
        for (u32 i = 0; i < GM_APP_COUNT; ++i) {
            QvMemSafeClear(&ctx->apps[i], sizeof ctx->apps[i]);
            // The clear also zeroed the index, which must equal the array position because new
            // file handles are built from it: index 3 gives handles from 0x00300000 upward.
            ctx->apps[i].index = i;
        }
        // Handles and privately kept records name containers that were there before the
        // initialisation, so both go, for all applications.
        GmTokenCntForgetHandles(ctx, nullptr);
        GmTokenCntForgetRecords(ctx, GM_CNT_ALL_APPS);
        const BlkProductCfgTag* cfg = nullptr;
        // Opened again after the tables are empty, so its records are new ones. The result is
        // ignored: a default application that does not open does not undo the initialisation.
        if (TokenDrvGetProductConfig(&cfg) == 0 && cfg->defaultAppNamePresent == 1)
            GmTokenAppOpenByName(ctx, cfg->defaultAppName, nullptr, nullptr);
        GmTokenCountEvent(ctx, SLOT_EVENT_DATA_CHANGED);
    }
    QvMemSafeClear(scratch, GM_CACHE_SCRATCH_SIZE);
    QvMemFree(&scratch);
    return rc;
}

// ---- the token's label for dialogs (a member of the hook table) ---------------------------

u32 GetTokenInfoBlob(u32 slot, u32, u32, u8* text, u16* length)
{
    // The incoming *length is not read as a capacity, so the buffer must have room for a whole
    // label field.
    if (!text || !length) return SLOT_ERR_PARAM;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    if (QvErrorCode rc = SlotGetTokenInfo(slot, &info)) return rc;
    const u32 n = info.labelLen < sizeof info.label ? info.labelLen : static_cast<u32>(sizeof info.label);
    // No terminator is written; the length alone marks the label's end.
    memcpy(text, info.label, n);
    *length = static_cast<u16>(n);
    return 0;
}
