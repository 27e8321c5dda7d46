// Device services: most acquire the slot, call one driver operation and
// release.  Everything copied to a caller goes through the size-query rule,
// so no answer is ever written past the caller's stated capacity.
#include "slot/SlotDevice.h"

#include <cstring>

#include "common/QvCommon.h"
#include "slot/QvDevPolicy.h"
#include "slot/SlotCtx.h"

namespace {

// Counted in u32 entries, so the list scratch takes 1024 bytes of stack; the other scratch sizes
// are in bytes.
constexpr u32 kListScratch = 256;
constexpr u32 kApduScratch = 4112;
constexpr u32 kResetScratch = 1024;
constexpr u32 kMediaIdScratch = 64;
// Bounds the data SlotChangeMediaId accepts; reading the id back allows for up to kMediaIdScratch
// bytes.
constexpr u32 kMediaIdMax = 32;

using ListOp = u32 (*)(u32, u32*, u32*);

// Serves the list getters, which differ only in the table entry that member picks. The driver
// fills a local array, and the caller's capacity comes into play only in the final copy.
u32 GetList(u32 slot, u32* list, u32* count, ListOp BlkTokenFunListTag::*member)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!count) return SLOT_ERR_PARAM;
    // Zeroed, so entries a driver counts but does not fill reach the caller as 0, not as old stack
    // contents.
    u32 scratch[kListScratch] = {};
    // In: the room in entries, not bytes. Out: the number the driver reports.
    u32 found = kListScratch;
    if (u32 rc = SlotOp(g->ops.*member, slot, scratch, &found)) return rc;
    // A driver's count is not taken at its word: a report of 300 is cut to 256, or the copy would
    // read past scratch.
    if (found > kListScratch) found = kListScratch;
    return QvGetReturnCount(scratch, found, list, count, sizeof(u32));
}

// The plain device service: the slot acquired, the arguments judged, one
// driver operation called.  argsOk is judged after the acquire, so a call on
// a missing slot answers for the slot first.
template <typename Op, typename... A>
u32 DriverCall(u32 slot, bool argsOk, Op BlkTokenFunListTag::*member, A... args)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!argsOk) return SLOT_ERR_PARAM;
    // The entry is looked up in the context's ops, not driverOps, so an operation that is wrapped
    // to count changes stays counted. An entry the driver left empty answers QV_ERR_INVALID_DATA.
    return SlotOp(g->ops.*member, slot, args...);
}

}  // namespace

QV_EXPORT u32 SlotGenRand(u32 slot, u8* buffer, u32 length)
{
    // Runs before the argument checks and without the slot held; a product with no pre-call hook
    // gets QV_ERR_INVALID_DATA here.
    if (u32 rc = SlotGuardedEnter(slot, buffer, length)) return rc;
    if (!buffer || !length) return SLOT_ERR_PARAM;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.GenRand, slot, buffer, length);
}

QV_EXPORT u32 SlotGetProtectKeyInfo(u32 slot, void* record)
{
    return DriverCall(slot, record != nullptr, &BlkTokenFunListTag::GetProtectKeyInfo, record);
}

QV_EXPORT u32 SlotUpdateProtectKey(u32 slot, const void* record)
{
    return DriverCall(slot, record != nullptr, &BlkTokenFunListTag::UpdateProtectKey, record);
}

QV_EXPORT u32 SlotGetCharSetList(u32 slot, u32* list, u32* count)
{
    return GetList(slot, list, count, &BlkTokenFunListTag::GetCharSetList);
}

QV_EXPORT u32 SlotGetCharSet(u32 slot, u32* charSet)
{
    return DriverCall(slot, charSet != nullptr, &BlkTokenFunListTag::GetCharSet, charSet);
}

QV_EXPORT u32 SlotSetCharSet(u32 slot, u32 charSet)
{
    // No value is refused here; judging the character set is left to the driver.
    return DriverCall(slot, true, &BlkTokenFunListTag::SetCharSet, charSet);
}

QV_EXPORT u32 SlotGetLangIdList(u32 slot, u32* list, u32* count)
{
    return GetList(slot, list, count, &BlkTokenFunListTag::GetLangIdList);
}

QV_EXPORT u32 SlotGetLangId(u32 slot, u32* langId)
{
    return DriverCall(slot, langId != nullptr, &BlkTokenFunListTag::GetLangId, langId);
}

QV_EXPORT u32 SlotSetLangId(u32 slot, u32 langId)
{
    return DriverCall(slot, true, &BlkTokenFunListTag::SetLangId, langId);
}

QV_EXPORT u32 SlotGetCfcaId(u32 slot, u8* buffer, u32* length)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!length) return SLOT_ERR_PARAM;
    // A reference into the shared context, valid only while g holds the slot. The return
    // expression copies the bytes out before the guard's destructor releases it.
    const BlkTokenDevInfoTag& d = g->devInfo;
    // Zero length means the token reported no such id, which is answered as unsupported;
    // SlotGetChipSn has no such test and passes on an empty serial as length 0.
    if (d.cfcaIdLen == 0) return SLOT_ERR_NOT_SUPPORTED;
    // The recorded length is capped at the array's size, so a larger one cannot make the copy run
    // into the neighbouring fields.
    const u32 n = d.cfcaIdLen < sizeof d.cfcaId ? d.cfcaIdLen : sizeof d.cfcaId;
    return QvGetReturnData(d.cfcaId, n, buffer, length);
}

QV_EXPORT u32 SlotGetChipSn(u32 slot, u8* buffer, u32* length)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!length) return SLOT_ERR_PARAM;
    const BlkTokenDevInfoTag& d = g->devInfo;
    const u32 n = d.chipSerialLen < sizeof d.chipSerial ? d.chipSerialLen : sizeof d.chipSerial;
    return QvGetReturnData(d.chipSerial, n, buffer, length);
}

QV_EXPORT u32 SlotSetWarningMsg(u32 slot, const char* text)
{
    if (!text || !*text) return SLOT_ERR_PARAM;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.SetWarningMsg, slot, text);
}

QV_EXPORT u32 SlotGetCosFeatures(u32 slot, BlkCosFeaturesTag* record)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!record) return SLOT_ERR_PARAM;
    BlkDevPolicyTag* policy = nullptr;
    if (u32 rc = SlotGetDevPolicy(slot, &policy)) return rc;
    if (!policy) return QV_ERR_INVALID_DATA;
    // The lengths come from the caller's record type, so the policy's arrays must be no shorter
    // than the record's.
    memcpy(record->featuresA, policy->cosFeaturesA, sizeof record->featuresA);
    memcpy(record->featuresC, policy->cosFeaturesC, sizeof record->featuresC);
    record->featureWord = policy->cosFeatureWord;
    // The caller sets form before the call. With 0, featuresB and featureByte are left untouched,
    // so a caller must not read them as answers.
    if (record->form != 0) {
        memcpy(record->featuresB, policy->cosFeaturesB, sizeof record->featuresB);
        record->featureByte = policy->cosFeatureByte;
    }
    return 0;
}

QV_EXPORT u32 SlotGetMediaId(u32 slot, u8* buffer, u32* length)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!length) return SLOT_ERR_PARAM;
    u8 scratch[kMediaIdScratch] = {};
    u32 n = sizeof scratch;
    if (u32 rc = SlotOp(g->ops.GetMediaId, slot, scratch, &n)) return rc;
    if (n > sizeof scratch) n = sizeof scratch;
    return QvGetReturnData(scratch, n, buffer, length);
}

QV_EXPORT u32 SlotSetFontType(u32 slot, u32 fontType)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (fontType != kFontType16 && fontType != kFontType24) return SLOT_ERR_PARAM;
    // The fifth byte counts the single data byte that follows, the font type. SlotGetFontType
    // sends the same first three bytes with 0x01 in the fourth and no data.
    const u8 command[6] = {0x80, 0x36, 0x06, 0x00, 0x01, static_cast<u8>(fontType)};
    u8 answer[16 + 2] = {};
    u32 n = sizeof answer;
    // SendApdu is a counted operation, since a raw command may change anything: this call
    // announces object and login changes and leaves write news for other users.
    return SlotOp(g->ops.SendApdu, slot, 0u, command, static_cast<u32>(sizeof command), answer, &n);
}

QV_EXPORT u32 SlotGetFontType(u32 slot, u32* fontType)
{
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    if (!fontType) return SLOT_ERR_PARAM;
    const u8 command[5] = {0x80, 0x36, 0x06, 0x01, 0x00};
    u8 answer[16 + 2] = {};
    u32 n = sizeof answer;
    // Although it only asks, this goes through the same counted wrapper as a write, so it too
    // raises the change counts and can be refused when the news could not be delivered.
    if (u32 rc = SlotOp(g->ops.SendApdu, slot, 0u, command, static_cast<u32>(sizeof command), answer, &n)) return rc;
    if (n == 0) return QV_ERR_INVALID_DATA;  // an answer without its byte
    *fontType = answer[0];
    return 0;
}

QV_EXPORT u32 SlotSendApduPlus(u32 slot, const u8* command, u32 length, u8* response, u32* responseLength,
                               u32 throughHook)
{
    if (u32 rc = SlotGuardedEnter(slot, command, length, response, responseLength, throughHook)) return rc;
    // A null response means the answer is not wanted: the command still runs, and responseLength
    // is neither needed nor written. This is therefore no way to ask for the size.
    if (!command || (response && !responseLength)) return SLOT_ERR_PARAM;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    u8* scratch = nullptr;
    if (QvMemAlloc(reinterpret_cast<void**>(&scratch), nullptr, kApduScratch)) return QV_ERR_NO_MEMORY;
    u32 n = kApduScratch;
    u32 rc = SlotOp(g->ops.SendApdu, slot, throughHook, command, length, scratch, &n);
    // The caller's room is judged only now, after the card has run the command, so repeating the
    // call with a larger buffer sends the command again.
    if (rc == 0 && response) rc = QvGetReturnData(scratch, n < kApduScratch ? n : kApduScratch, response, responseLength);
    // Wiped on failure too, and before the free, because an answer may hold sensitive data. An
    // early return added after the allocation would skip both steps.
    QvMemSafeClear(scratch, kApduScratch);
    QvMemFree(&scratch);
    return rc;
}

QV_EXPORT u32 SlotSelectFile(u32 slot, u16 fileId)
{
    return DriverCall(slot, true, &BlkTokenFunListTag::SelectFile, fileId);
}

QV_EXPORT u32 SlotSet2GSignTimeOut(u32 slot, u32 value)
{
    if (u32 rc = SlotGuardedEnter(slot, value)) return rc;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    return SlotOp(g->ops.Set2GSignTimeOut, slot, value);
}

QV_EXPORT u32 SlotSendApdu(u32 slot, const u8* command, u32 length, u8* response, u32* responseLength)
{
    // The pre-call hook runs here with five arguments, and again inside SlotSendApduPlus with six,
    // so a hook must bear two calls for one command.
    if (u32 rc = SlotGuardedEnter(slot, command, length, response, responseLength)) return rc;
    return SlotSendApduPlus(slot, command, length, response, responseLength, 0);
}

QV_EXPORT u32 SlotReset(u32 slot, u8* buffer, u32* length)
{
    if (u32 rc = SlotGuardedEnter(slot, buffer, length)) return rc;
    // Checked before the token is reset: a call that cannot take the answer
    // must not reset the token first.
    if (!length) return SLOT_ERR_PARAM;
    SlotCtxGuard g(slot);
    if (g.rc) return g.rc;
    u8 scratch[kResetScratch] = {};
    u32 n = sizeof scratch;
    if (u32 rc = SlotOp(g->ops.Reset, slot, scratch, &n)) return rc;
    // The reported length is capped at 1024 bytes, the size of scratch, before the copy.
    return QvGetReturnData(scratch, n < sizeof scratch ? n : static_cast<u32>(sizeof scratch), buffer, length);
}

QV_EXPORT u32 SlotChangeMediaId(u32 slot, const u8* data, u32 length)
{
    // A length of 32 passes and 33 is refused; null data is refused even with length 0, while
    // non-null data of length 0 goes on to the driver.
    return DriverCall(slot, data && length <= kMediaIdMax, &BlkTokenFunListTag::ChangeMediaId, data, length);
}
