// What a FAT token says about itself to the Slot layer: the token
// information record, the label, random numbers, the USB ids and the
// card's language and character set.
#include "drivers/fat/FatTokenInfo.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvSettings.h"
#include "crypto/QvHash.h"
#include "drivers/CardDevice.h"
#include "drivers/fat/FatCnt.h"
#include "drivers/fat/FatErrors.h"
#include "drivers/fat/FatCos.h"
#include "drivers/fat/FatFs.h"
#include "drivers/fat/FatHooks.h"
#include "drivers/fat/FatImage.h"
#include "drivers/fat/FatMaps.h"
#include "drivers/fat/FatPin.h"
#include "drivers/fat/FatToken.h"
#include "slot/QvDevPolicy.h"
#include "slot/QvProductCfg.h"
#include "slot/SlotTokenInfo.h"
#include "slot/TokenDrvReg.h"

namespace {

// Byte offsets into the token information file. The 32-byte label at 4 ends right where its length
// byte at 36 begins, which lets FatTokenChangeLabel write both in one go. The PIN maximum comes
// before the minimum.
constexpr u32 kInfoAt = 0, kLabelAt = 4, kLabelLenAt = 36, kFlagsAt = 44, kPinMaxAt = 52, kPinMinAt = 53;
constexpr u32 kCustomerPfej = 0x4A454650, kCustomerPlx = 0x00504C58;
constexpr u16 kProtectedPathProduct = 0xD022;

u32 Le32(const u8* p)
{
    // Copied because the offset in the file need not be aligned for a u32.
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
    // The upper 24 bits of the word select a row here and the low byte selects one in kHash. For
    // example 0x80000210 gives 2 and 4, so the code is 0x204.
    static constexpr Row kAsym[] = {{0x100, 0x200},       {0x200, 0x100},       {0x400, 0x400},
                                    {0x80000100, 1},      {0x80000200, 2},      {0x80000400, 4}};
    static constexpr Row kHash[] = {{1, 0}, {2, 1}, {16, 4}};
    u32 asym = 0, hash = 0;
    bool a = false, h = false;
    // Rows are compared for equality, not tested as bits: 0x300, which combines two rows, matches
    // none.
    for (const Row& r : kAsym)
        if ((word & ~0xFFu) == r.high) asym = r.value, a = true;
    // A separate found flag is needed because hash 1 maps to the valid value 0.
    for (const Row& r : kHash)
        if ((word & 0xFF) == r.high) hash = r.value, h = true;
    if (!a) return SLOT_ERR_NOT_SUPPORTED;
    if (!h) return FAT_ERR_HASH_CAPABILITY;
    *code = asym << 8 | hash;
    return 0;
}

// The card serial as hexadecimal text, its leading zero digits dropped.
u32 SerialText(const u8* serial, u32 n, u8* out /* 32 */)
{
    // Room for two digits for each of at most 32 bytes, plus the terminator that snprintf writes
    // every time.
    char text[2 * 32 + 1] = {};
    u32 len = 0;
    for (u32 i = 0; i < n && i < 32; ++i) len += static_cast<u32>(std::snprintf(text + len, 3, "%02X", serial[i]));
    // The last digit is kept even if it is zero. Bytes 00 0A 1B give "000A1B" and then "A1B",
    // length 3; a serial of only zero bytes gives "0", and an empty one gives length 0.
    u32 skip = 0;
    while (skip + 1 < len && text[skip] == '0') ++skip;
    // After the zeros are dropped, text longer than the 32-byte output loses its tail. No
    // terminator is written, so the returned length is the only end mark.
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
    // The answer is built in a local record and reaches the caller only through deliver, so an
    // error on the way leaves the caller's record untouched.
    if (!out) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    const BlkProductCfgTag* profile = nullptr;
    if (TokenDrvGetProductConfig(&profile) != 0 || !profile) return QV_ERR_INVALID_DATA;
    BlkDevPolicyTag* policy = nullptr;
    {
        void* blob = nullptr;
        u32 size = 0;
        // A missing or short policy is no error here. The pointer stays null, and the two fields
        // that depend on it take their fallback values.
        if (CardDevGetBlob(slot, QV_ATTR_POLICY, &blob, &size) == 0 && size >= sizeof(BlkDevPolicyTag))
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
        // Set after the copy, because the local record still holds zero in both fields and would
        // overwrite them.
        out->size = size;
        out->version = size == kTokenInfoSize ? kTokenInfoVersion : 0;
        return 0;
    };
    {
        char name[sizeof info.deviceName] = {};
        u32 n = sizeof name - 1;  // the last byte stays the terminator
        if (QvErrorCode rc = CardDevGetOps()->getAttr(slot, QV_ATTR_NAME, name, &n)) return rc;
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
        // A failed read of the device id is not passed on: the call goes on with a serial length
        // of 0.
        if (FatCosGetDeviceId(slot, info.serial, &n) == 0) info.serialLen = n;
    } else {
        info.serialLen = SerialText(ctx->serial, ctx->serialLen, info.serial);
    }
    info.hwVersion = info.fwVersion = ctx->cosVersion;
    info.vendorId = vendor;
    info.productId = product;
    info.tokenType = QV_TOKEN_TYPE_FAT;

    BlkFatTokenCtxTag* fs = nullptr;
    // The order matters: the information file is loaded through fs, which is set only when the
    // first call succeeds. Either failure delivers what is filled in so far, with a success code.
    if (FatTokenGetFsCtx(slot, &fs) != 0 || FatTokenLoadInfoFile(fs) != 0) {
        // No file system yet: a token to be initialised, said so plainly
        // (the initialised flag clear) rather than leaving whatever the
        // caller's record held beside a success.
        return deliver();
    }
    const BlkFatTokenCacheTag* head = FatImageHead(fs);
    const u8* file = head->tokenInfo;
    // The text fields arrive cut to their fields (the label's length byte
    // is the card's: it never reaches past the file's 32-byte label).
    u32 n = sizeof info.label;
    // A length byte of 200, for instance, is treated as 32, so the bytes after the label are not
    // taken for text.
    FatCopyTruncated(file + kLabelAt, file[kLabelLenAt] <= 32 ? file[kLabelLenAt] : 32, info.label, &n);
    info.labelLen = n;
    // The three bytes are packed out of order: with 1, 2 and 3 in cap5to8[0] to [2] the word
    // becomes 0x020301.
    info.reserved = static_cast<u32>(cos->cap5to8[1]) << 16 | static_cast<u32>(cos->cap5to8[2]) << 8 |
                    cos->cap5to8[0];
    info.userPinMin = file[kPinMinAt];
    info.userPinMax = file[kPinMaxAt];
    u32 maximum = 0, remaining = 0, state = 0;
    // Through the image's cache: a login or a signature asks for the token
    // information several times, and the counters change only by the PIN
    // operations, which keep the cache in step.
    if (QvErrorCode rc = FatTokenReadPinCounters(fs, FAT_PIN_REF_USER, &remaining, &maximum, &state)) return rc;
    info.userPinMaxTries = maximum;
    info.userPinRemaining = remaining;
    info.totalMemory = cos->capacity;
    u32 free1 = 0, free2 = 0;
    if (QvErrorCode rc = FatFsFreeBytes(fs, &free1, &free2)) return rc;
    BlkFatGeometryTag g;
    std::memcpy(&g, &fs->geo, sizeof g);  // the context is packed
    info.freeMemory = free1 + free2;
    // The first area counts its clusters plus the separately sized units, the second its clusters
    // only. With clusters of 512 bytes, c1 of 100 and 64 units of 32 bytes, the first total is
    // 51200 + 2048 = 53248.
    info.totalMemory2[0] = g.cluster * g.c1 + g.unitSize * g.unitCount;
    info.totalMemory2[1] = g.cluster * g.c2;
    info.freeMemory2[0] = free1;
    info.freeMemory2[1] = free2;
    info.driverWord = file[FAT_TOKEN_INFO_CNT_COUNT];
    // Getting this far means the information file was loaded, so the initialised flag is set
    // whatever the file's own flags say.
    u32 flags = Le32(file + kFlagsAt) | kTokenFlagInitialized;
    // For versions from 0x200 on, and for the two customers, the card's PIN state overrides the
    // file's flag: state bit 0 set means no change is due. Elsewhere the bit stays as the file has
    // it.
    if (ctx->cosVersion > 0x1FF || ctx->customerTag == kCustomerPfej || ctx->customerTag == kCustomerPlx) {
        if (state & 1)
            flags &= ~kTokenFlagUserPinToBeChanged;
        else
            flags |= kTokenFlagUserPinToBeChanged;
    }
    if (head->flags & FAT_IMAGE_FLAG_KIND4) flags |= 0x10000000;
    info.flags = flags;
    // A count of zero is reported as all ones.
    info.driverWords[0] = g.unitEntries ? g.unitEntries : 0xFFFFFFFF;
    // This must follow the assignment of info.flags above, which would otherwise wipe out the bit.
    if (vendor == QvSettingMakerVid() && product == kProtectedPathProduct)
        info.flags |= kTokenFlagProtectedAuthPath;
    info.defaultAppOpen = 1;
    // n goes in as the capacity and comes out as the copied length, so it is set again before each
    // text.
    n = sizeof info.manufacturer;
    // The length is bounded by the field, since a profile text may fill it without leaving room
    // for a terminator.
    FatCopyTruncated(profile->manufacturer, static_cast<u32>(strnlen(profile->manufacturer, sizeof profile->manufacturer)),
                     info.manufacturer, &n);
    info.manufacturerLen = n;
    n = sizeof info.issuer;
    FatCopyTruncated(profile->caName, static_cast<u32>(strnlen(profile->caName, sizeof profile->caName)), info.issuer,
                     &n);
    info.issuerLen = n;
    info.symmAlgs = 0x73605;
    info.asymAlgs = 15;
    info.hashAlgs = 38;
    // An algorithm word outside the tables fails the whole call for an initialised token. A token
    // without a file system has been delivered before this check.
    if (QvErrorCode rc = AlgorithmCode(profile->hostCipherAlg, &info.devAuthAlg)) return rc;
    info.maxDataPart = 0x797;
    info.commandBuffer = 0x80000000;
    // Without a policy the device kind is 1 and the verify method below is 2.
    info.deviceKind = policy && policy->pinEntryModes[0] == kPinEntryByToken ? 4 : 1;
    info.verifyMethod = policy && policy->flags == 0 ? 3 : 2;
    info.driverWords[1] = 0xFFFFFFFF;
    return deliver();
}

QvErrorCode FatTokenGetTokenInfoRecord(u32 slot, char* label, u32* length)
{
    if (!length) return QV_ERR_INVALID_PARAM;
    BlkTokenInfoTag info;
    std::memset(&info, 0, sizeof info);
    // The size picks the layout in FatTokenGetTokenInfo, so it has to be set before the call. Of
    // the record only the label is returned; a token without a file system gives an empty one.
    info.size = sizeof info;
    if (QvErrorCode rc = FatTokenGetTokenInfo(slot, &info)) return rc;
    const u32 n = info.labelLen <= sizeof info.label ? info.labelLen : sizeof info.label;
    return QvGetReturnData(info.label, n, label, length);
}

QvErrorCode FatTokenChangeLabel(u32 slot, const char* label, u32 length)
{
    // A null label is accepted only together with length 0, which stores an empty label.
    if ((!label && length) || length > 32) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    // FatFsFileWrite takes no file name and works on the current file, so the selection and the
    // find must come before it, in this order.
    if (QvErrorCode rc = FatFsSelectCtx(ctx, FAT_FILE_HEADER)) return rc;
    if (QvErrorCode rc = FatFsFind(ctx, FAT_FILE_TOKEN_INFO, nullptr, 0, 1, nullptr)) return rc;
    // The label is padded with zeros to 32 bytes, with its length in the last one. "ABCD" is
    // written as 4 letters, 28 zeros and the byte 4, so nothing of a longer old label remains.
    u8 field[33] = {};
    if (length) std::memcpy(field, label, length);
    field[32] = static_cast<u8>(length);
    if (QvErrorCode rc = FatFsFileWrite(ctx, kLabelAt, sizeof field, field)) return rc;
    // Done only after a successful write: the cached file is now out of date, and the next load
    // has to fetch it from the card. The event below then tells the other processes.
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
    // The start of the random data is remembered in the context as the last challenge, and each
    // call replaces the one before. A request longer than the field keeps only its first bytes.
    const u32 keep = length < sizeof ctx->lastChallenge ? length : sizeof ctx->lastChallenge;
    std::memcpy(ctx->lastChallenge, buffer, keep);
    ctx->lastChallengeLen = keep;
    return 0;
}

QvErrorCode FatTokenGetDeviceIds(u32 slot, u16* vendor, u16* product)
{
    // Read into locals first, so either output may be null and neither is changed when the card
    // cannot be asked.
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
    // Looking one byte past the limit tells a text of exactly kFatWarningMax from a longer one,
    // without scanning the longer one to its end.
    const size_t n = strnlen(text, kFatWarningMax + 1);
    if (n > kFatWarningMax) return SLOT_ERR_PARAM;
    // Stored without its terminator; an empty text removes the message.
    return CardDevSetBlob(slot, QV_ATTR_WARNING_TEXT, n ? text : nullptr, static_cast<u32>(n));
}

QvErrorCode FatTokenGetDevData(u32 slot, u8* out, u32* length)
{
    if (!length) return SLOT_ERR_PARAM;
    // Zeroed and one byte larger than the longest message, so the stored text, which has no
    // terminator, gets one here.
    char text[kFatWarningMax + 1] = {};
    void* blob = nullptr;
    u32 size = 0;
    if (CardDevGetBlob(slot, QV_ATTR_WARNING_TEXT, &blob, &size) == 0 && blob) {
        if (size > kFatWarningMax) size = kFatWarningMax;  // written by this driver only; kept in its bound
        std::memcpy(text, blob, size);
    } else {
        size = 0;
    }
    // The terminator is counted: "Hi" gives length 3, and a slot without a message gives an empty
    // string of length 1.
    return Copy(reinterpret_cast<const u8*>(text), size + 1, out, length);
}

QvErrorCode FatTokenGetMediaId(u32 slot, u8* out, u32* length)
{
    if (!length) return SLOT_ERR_PARAM;
    u16 version = 0;
    // The version itself is not used. The call serves as a gate: if it fails, the id is not read.
    if (QvErrorCode rc = FatCosGetVersion(slot, 0x0201, &version)) return rc;
    return FatCosGetDeviceId(slot, out, length);
}

QvErrorCode FatTokenSendApdu(u32 slot, u32 viaHook, const u8* cmd, u32 length, u8* rsp, u32* rspLen)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    // Four bytes are the shortest command: the class, instruction and two parameter bytes of ISO
    // 7816.
    if (!cmd || length < 4) return SLOT_ERR_PARAM;
    if (!viaHook) return FatCosTransmit(ctx->slot, cmd, length, rsp, rspLen);
    const FatHookTransmit transmit = FatTokenGetHooks()->Transmit;
    if (!transmit) return QV_ERR_INVALID_DATA;
    return transmit(slot, cmd, length, rsp, rspLen);
}

// ---- extended parameters, the card parameter, the signing time-out -------------------------

namespace {

constexpr u32 kConfirmKindSign = 1, kConfirmKindSignTimeOut = 14, kConfirmKindParam = 13, kConfirmKindProtectKey = 6;
constexpr u32 kProtectKeyValue = 10;  // the payload's operation value while the card has not asked

// Gives null both for a missing policy and for one shorter than the structure, so callers need
// only one test. The pointer refers to the slot's own blob and must not be freed.
BlkDevPolicyTag* Policy(u32 slot)
{
    void* blob = nullptr;
    u32 size = 0;
    if (CardDevGetBlob(slot, QV_ATTR_POLICY, &blob, &size) != 0 || size < sizeof(BlkDevPolicyTag)) return nullptr;
    return static_cast<BlkDevPolicyTag*>(blob);
}

// The offset is in bytes and is not checked. The caller must pass a policy that is not null and an
// offset at least 4 bytes before its end.
u32 PolicyWord(const BlkDevPolicyTag* p, u32 at)
{
    u32 v = 0;
    std::memcpy(&v, reinterpret_cast<const u8*>(p) + at, 4);
    return v;
}

QvErrorCode Cancelled(QvErrorCode rc) { return rc == QvCardStatus(0x6FF8) ? SLOT_ERR_CANCELLED : rc; }

}  // namespace

QvErrorCode FatTokenGetParamEx(u32 slot, u8* record)
{
    if (!record) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    const BlkDevPolicyTag* policy = Policy(slot);
    if (!policy) return QV_DEV_ERR_BAD_ARG;
    BlkFatCosInfoTag* cos = nullptr;
    if (QvErrorCode rc = FatCosGetInfo(slot, &cos)) return rc;
    u16 vendor = 0, product = 0;
    if (QvErrorCode rc = FatCosGetUsbIds(slot, &vendor, &product)) return rc;
    // Filled locally and copied out at the very end, so a failure leaves the caller's record as it
    // was.
    BlkFatParamExTag p;
    std::memset(&p, 0, sizeof p);
    const u32 style = policy->flags;
    p.confirmStyle = static_cast<u8>(style);
    p.sharedKeyArea = ctx->featureBit7;
    p.deviceByte5 = static_cast<u8>(ctx->deviceByte5);
    p.cosVersion = ctx->cosVersion;
    p.vendorId = vendor;
    p.productId = product;
    static constexpr u32 kHashes[] = {QV_HASH_SHA1, QV_HASH_SHA256, QV_HASH_SHA384, QV_HASH_SHA512};
    // Stops at the first hash whose policy word is 0. If the words for SHA-256 and SHA-384 are
    // both 0, only SHA-256 is reported; if none is 0, the field stays 0.
    for (u32 i = 0; i < 4 && p.unsupportedHash == 0; ++i)
        if (PolicyWord(policy, FAT_POLICY_HASH_SUPPORT_AT + 4 * i) == 0) p.unsupportedHash = kHashes[i];
    p.sm3 = QV_HASH_SM3;
    // Style 1 skips the settings hook, leaving the sign time-out at 0. The whole policy word is
    // compared here, not the byte stored in confirmStyle.
    if (style != 1) {
        const FatHookConfirmSettings settings = FatTokenGetHooks()->GetConfirmSettings;
        if (!settings) return QV_ERR_INVALID_DATA;
        u32 timeout = 0, flag = 0;
        if (QvErrorCode rc = settings(slot, kConfirmKindSign, &timeout, &flag)) return rc;
        p.signTimeout = timeout;
    }
    p.cosFlagBit6 = cos->flagBit6;
    std::memcpy(record, &p, sizeof p);
    return 0;
}

QvErrorCode FatTokenGetParam(u32 slot, void* record)
{
    if (!record) return QV_ERR_INVALID_PARAM;
    u8 value = 1;
    // A card without the parameter reads as 1; a failed read is no value.
    if (QvErrorCode rc = FatCosGetParamE1(slot, &value); rc != 0 && !FatItemUnknown(rc)) return rc;
    u32 word = value;
    // Only the value field is written, widened from one byte to four; the rest of the caller's
    // record is kept.
    std::memcpy(static_cast<u8*>(record) + offsetof(BlkFatParamTag, value), &word, 4);
    return 0;
}

QvErrorCode FatTokenSetParam(u32 slot, const void* record)
{
    if (!record) return QV_ERR_INVALID_PARAM;
    u32 value = 0;
    std::memcpy(&value, static_cast<const u8*>(record) + offsetof(BlkFatParamTag, value), 4);
    // The policy is needed only to exist; nothing is read from it here.
    if (!Policy(slot)) return QV_DEV_ERR_BAD_ARG;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    FatConfirmDialog dialog(slot, 0);
    if (QvErrorCode rc = dialog.Prepare(kConfirmKindParam, 0, false)) return rc;
    if (QvErrorCode rc = dialog.Open()) return rc;
    QvErrorCode rc = FatCosSetParamE0(slot, static_cast<u8>(value));
    // With this status the card has not finished: it waits for the press, and the result of the
    // wait replaces the status. Other answers are final and skip the wait.
    if (rc == QvCardStatus(0x908E)) {
        rc = dialog.Wait();
        // The card took the value after the press: the cache learns it too.
        BlkFatCosInfoTag* cos = nullptr;
        // The low byte is stored with bit 15 set, so a value of 1 is cached as 0x8001. A press
        // that was refused or timed out leaves the cache alone.
        if (rc == 0 && FatCosGetInfo(slot, &cos) == 0) cos->paramCache = static_cast<u16>(0x8000 | (value & 0xFF));
    }
    dialog.Close();
    return Cancelled(rc);
}

QvErrorCode FatTokenSet2GSignTimeOut(u32 slot, u32 seconds)
{
    // The card command takes 16 bits, so a larger value is refused instead of being cut.
    if (seconds > 0xFFFF) return SLOT_ERR_PARAM;
    FatConfirmDialog dialog(slot, 0);
    if (QvErrorCode rc = dialog.Prepare(kConfirmKindSignTimeOut, 0)) return rc;
    if (QvErrorCode rc = dialog.Open()) return rc;
    QvErrorCode rc = FatCosSetSignTimeOut(slot, static_cast<u16>(seconds));
    if (rc == QvCardStatus(0x9087)) {
        // The deadline is set only once the card asks for the press, and before the wait.
        dialog.Deadline();
        rc = dialog.Wait();
    }
    dialog.Close();
    return rc;
}

// ---- the protect key -----------------------------------------------------------------------------

u16 FatProtectKeyCounterNext(u16 counter)
{
    // The counter is two ASCII digits, the tens in the high byte and the units in the low one.
    const u8 tens = static_cast<u8>(counter >> 8), units = static_cast<u8>(counter);
    const bool digits = tens >= '0' && tens <= '9' && units >= '0' && units <= '9';
    u32 n = digits ? static_cast<u32>(tens - '0') * 10 + (units - '0') : 0;
    // Runs from 01 to 99 and back to 01, never to 00: 0x3039 ("09") gives 0x3130 ("10"), and
    // 0x3939 ("99") gives 0x3031 ("01"). A counter that is not two digits counts as 0 and also
    // gives "01".
    n = n >= 99 ? 1 : n + 1;
    return static_cast<u16>((('0' + n / 10) << 8) | ('0' + n % 10));
}

QvErrorCode FatTokenGetProtectKeyInfo(u32 slot, void* record)
{
    if (!record) return SLOT_ERR_PARAM;
    BlkFatProtectKeyInfoTag info;
    std::memcpy(&info, record, sizeof info);  // an answer without information leaves the record as it was
    u16 first = info.counter, second = info.second;
    u32 restLen = sizeof info.rest;
    if (QvErrorCode rc = FatCosGetProtectKeyInfo(slot, &first, &second, info.rest, &restLen)) return rc;
    info.counter = first;
    info.second = second;
    std::memcpy(record, &info, sizeof info);
    return 0;
}

QvErrorCode FatTokenUpdateProtectKey(u32 slot, const void* record)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    // The customer is checked before the record, so on other tokens even a null record is answered
    // with "not supported".
    if (ctx->customerTag != FAT_CUSTOMER_ZQBK) return SLOT_ERR_NOT_SUPPORTED;
    if (!record) return SLOT_ERR_PARAM;
    BlkFatProtectKeyTag key;
    std::memcpy(&key, record, sizeof key);
    // Its destructor clears the local key copy on each return from here on, the early error
    // returns included. It has to stay declared before the first of them.
    struct Wipe {
        BlkFatProtectKeyTag* k;
        ~Wipe() { QvMemSafeClear(k, sizeof *k); }
    } wipe{&key};
    if (key.length == 0 || key.length > sizeof key.key) return SLOT_ERR_PARAM;

    // The time block: counter, "00", the local time, the tail.
    u8 block[2 + 2 + 14 + 4];
    // Length 0 means that no time block is sent; the card command then gets a null pointer.
    u32 blockLen = 0;
    // Only a 24-byte key on version 512 or later carries the block. All that can fail in building
    // it comes before the dialog opens.
    if (key.length == 24 && ctx->cosVersion >= 512) {
        std::vector<u8> tail;
        if (!QvSettingHex("fat.protect_key_tail", "", &tail) || tail.size() != 4) return QV_ERR_INVALID_DATA;
        u16 counter = 0, second = 0;
        u8 rest[14];
        u32 restLen = sizeof rest;
        if (QvErrorCode rc = FatCosGetProtectKeyInfo(slot, &counter, &second, rest, &restLen)) return rc;
        // The block carries the successor of the counter just read from the card, not the counter
        // itself.
        const u16 next = FatProtectKeyCounterNext(counter);
        block[0] = static_cast<u8>(next >> 8);
        block[1] = static_cast<u8>(next);
        block[2] = block[3] = '0';
        const time_t now = time(nullptr);
        struct tm local;
        if (!localtime_r(&now, &local)) return QV_ERR_GENERAL;
        // Larger than the 14 digits needed, because the format sets minimum widths only. The copy
        // below takes exactly 14 characters without the terminator, filling bytes 4 to 17; the
        // tail takes 18 to 21, which completes the 22 bytes.
        char text[64];
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", (local.tm_year + 1900) % 10000,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        std::memcpy(block + 4, text, 14);
        std::memcpy(block + 18, tail.data(), 4);
        blockLen = sizeof block;
    }

    FatConfirmDialog dialog(slot, 0);
    if (QvErrorCode rc = dialog.Prepare(kConfirmKindProtectKey, kProtectKeyValue)) return rc;
    if (QvErrorCode rc = dialog.Open()) return rc;
    QvErrorCode rc = FatCosSetProtectKey(slot, key.key, key.length, blockLen ? block : nullptr, blockLen);
    // An error that is not a card status becomes 0, which matches no press status below, and so is
    // returned without a wait.
    const u16 sw = QvIsCardStatus(rc) ? static_cast<u16>(QvStatusWord(rc)) : 0;
    if (sw == 0x9082 || (sw >= 0x9090 && sw <= 0x90AF)) {
        // The low four bits replace the value given to Prepare before the dialog is updated:
        // 0x9082 shows 2, and 0x9093 and 0x90A3 both show 3.
        dialog.Set(FAT_PAYLOAD_VALUE, sw & 0x0F);
        rc = dialog.Wait();
    }
    dialog.Close();
    return Cancelled(rc);
}

// ---- reset, context values, device PIN information -----------------------------------------------

QvErrorCode FatTokenReset(u32 slot, u8* atr, u32* length)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    // The context is not used further. Fetching it makes a token without a file system fail before
    // it is reset.
    if (QvErrorCode rc = FatTokenGetFsCtx(slot, &ctx)) return rc;
    return FatCosReset(slot, atr, length);
}

QvErrorCode FatTokenGetCtxValues(u32 slot, u8* out)
{
    if (!out) return SLOT_ERR_PARAM;
    // Cleared before anything can fail, so after an error the caller finds zeros or the fields
    // filled so far, not its old bytes.
    std::memset(out, 0, FAT_CTX_VALUES_SIZE);
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    u16 vendor = 0, product = 0;
    if (QvErrorCode rc = FatCosGetUsbIds(slot, &vendor, &product)) return rc;
    const u16 version = ctx->cosVersion;
    std::memcpy(out, &vendor, 2);
    std::memcpy(out + 2, &product, 2);
    std::memcpy(out + 4, &version, 2);
    u8 id[32];
    u32 n = sizeof id;
    if (QvErrorCode rc = FatCosGetDeviceId(slot, id, &n)) return rc;
    // The length is cut to the buffer before it is used for the copy and reported. The id takes
    // bytes 6 to 37, its length is at 40, and bytes 38 and 39 stay zero.
    if (n > sizeof id) n = sizeof id;
    std::memcpy(out + 6, id, n);
    std::memcpy(out + 40, &n, 4);
    const BlkDevPolicyTag* policy = Policy(slot);
    // A slot without a policy gives 0 here instead of an error.
    const u32 word = policy ? PolicyWord(policy, 308) : 0;
    std::memcpy(out + 44, &word, 4);
    return 0;
}

QvErrorCode FatTokenGetDevPinInfo(u32 slot, u32 type, u32* maximum, u32* remaining, u32* isInitial)
{
    // The application index is fixed at 0.
    return FatTokenGetPinInfo(slot, 0, type, maximum, remaining, isInitial);
}

// ---- driver parameters -----------------------------------------------------------------------

QvErrorCode FatTokenSetDrvParam(u32 slot, u32 id, const u8* data, u32 length, u32)
{
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    if (id == FAT_DRV_PARAM_9) {
        // Four bytes are enough; any that follow are ignored.
        if (!data || length < 4) return SLOT_ERR_PARAM;
        u32 v;
        std::memcpy(&v, data, 4);
        ctx->drvParam9 = v;
        return 0;
    }
    if (id == FAT_DRV_PARAM_CERT_INFO) {
        // The first 4 of the 12 bytes are not looked at: the container is read at offset 4 and the
        // usage at 8.
        if (!data || length < 12) return SLOT_ERR_PARAM;
        u32 container, usage;
        std::memcpy(&container, data + 4, 4);
        std::memcpy(&usage, data + 8, 4);
        return FatTokenRecordCertInfo(slot, container, usage);
    }
    return SLOT_ERR_PARAM;
}

QvErrorCode FatTokenGetDrvParam(u32 slot, u32 id, u8* out, u32 length)
{
    // Only this parameter can be read back; the certificate information can be set but not
    // fetched.
    if (id != FAT_DRV_PARAM_9) return SLOT_ERR_PARAM;
    // There is no size query: the length is checked first, and a null buffer is an error even with
    // a sufficient length.
    if (length < 4) return SLOT_ERR_OUTPUT_SMALL;
    if (!out) return SLOT_ERR_PARAM;
    BlkFatTokenCtxTag* ctx = nullptr;
    if (QvErrorCode rc = FatTokenGetCtx(slot, &ctx)) return rc;
    const u32 v = ctx->drvParam9;
    std::memcpy(out, &v, 4);
    return 0;
}
