/*
 * Drives one token slot for the manager: it runs PIN, label, format, deletion and fingerprint
 * operations and keeps a cache of the token's applications and certificates. RefreshData fills the
 * cache, applications first because certificates are then listed per application; the enumerators
 * hand out counted references from it, and ClearData empties it. Operations given PIN texts go
 * straight to the card functions, while those without them run a dialog and report through
 * PromptMsg. One mutex guards both cache tables. Deletions act on the token only, so the cache
 * follows at the next RefreshData.
 */
#include "tokenmanager/CryptDevice.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "common/QvString.h"
#include "crypto/QvDer.h"
#include "crypto/QvHash.h"
#include "slot/QvTokenFunList.h"
#include "slot/SlotApp.h"
#include "slot/SlotDevice.h"
#include "slot/SlotFp.h"
#include "slot/SlotKeys.h"
#include "slot/SlotPin.h"
#include "slot/SlotTokenInfo.h"
#include "slot/SlotUi.h"
#include "tokenmanager/SlotLibBinding.h"

namespace quorvex {

namespace {

constexpr u32 kTokenWithApps = 2;  // token-information word at byte 584
constexpr u32 kTokenWithoutApps = 1;
constexpr u32 kMediaIdMax = 64;
constexpr u32 kAppInfoSize = 49;
constexpr u32 kAppInfoNameAt = 8;
constexpr u32 kAppListSize = 16897;
constexpr u32 kRemotePinSize = 64;
constexpr u32 kRemoteResponseSize = 2048;
constexpr u32 kRemoteAuthRecordSize = 264;
// Container-half flags: key pair present, certificate present.
constexpr u32 kHalfKey = 0x02;
constexpr u32 kHalfCert = 0x04;

struct DeviceLock {
    // Holds the device's mutex for a scope. ListCerts keeps it while calling EnumApp and
    // InsertCert, which take it again, so the mutex has to let its owning thread re-enter.
    explicit DeviceLock(CCryptDevice* d) : d_(d) { d_->Lock(); }
    ~DeviceLock() { d_->Unlock(); }
    CCryptDevice* d_;
};

// Both bits must be set: flags 0x06 count as a certificate, while 0x04 alone, a certificate
// without its key pair, does not.
bool HasCert(const BlkSlotCntHalfTag& half) { return (half.flags & (kHalfKey | kHalfCert)) == (kHalfKey | kHalfCert); }

const BlkSlotCntHalfTag& Half(const BlkSlotCntInfoTag& info, u32 keySpec)
{
    return keySpec == 2 ? info.sign : info.exchange;
}

// Every container of an application (or of a token without applications),
// in one listing: room for the most containers an application can list, so
// that no count query (a second reading of the card's list) goes first.
u32 ListContainers(u32 handle, std::vector<u32>* containers)
{
    containers->assign(SLOT_CNT_LIST_MAX, 0);
    u32 n = SLOT_CNT_LIST_MAX;
    const u32 rc = SlotCntList(handle, containers->data(), &n);
    // The count is limited to the room that was offered, and a failed listing leaves the vector
    // empty, so callers never walk leftover zero handles.
    containers->resize(rc == 0 ? std::min(n, SLOT_CNT_LIST_MAX) : 0);
    return rc;
}

// A PIN text's length as the card functions take it.
u32 TextLength(const char* text) { return static_cast<u32>(strnlen(text, 256)); }
const u8* Bytes(const char* text) { return reinterpret_cast<const u8*>(text); }

// Reads one element of the expected tag that lies wholly inside [at, end);
// its content is copied into out (at most `capacity` bytes).
bool TakeOctetString(const u8** at, const u8* end, u8* out, u32 capacity, u32* outLen)
{
    u16 tag = 0;
    u32 content = 0, head = 0;
    const u32 remain = static_cast<u32>(end - *at);
    if (QvDerGetTagAndLen(*at, remain, &tag, &content, &head) != QV_OK) return false;
    // The order of the tests matters: once head is known not to exceed remain, remain - head
    // cannot wrap below zero. For the bytes 04 03 AA BB CC, head is 2 and content 3, so three
    // bytes are copied and *at moves on by 5 to the next element. On failure *at and *outLen keep
    // their values.
    if (tag != 0x04 || head > remain || content > remain - head || content > capacity) return false;
    memcpy(out, *at + head, content);
    *outLen = content;
    *at += head + content;
    return true;
}

// Wipes a secret buffer however the function it guards ends.
struct Wiped {
    // Keeps a bare pointer, so the buffer must neither be resized nor freed before this object
    // goes. Declaring it after the buffer ensures that, as locals are destroyed in reverse order.
    u8* p;
    u32 n;
    ~Wiped() { QvMemSafeClear(p, n); }
};

}  // namespace

// Expects a SEQUENCE holding two OCTET STRINGs and copies them to first and second, each of which
// needs room for kRemoteStringMax bytes. The outputs count only when 0 is returned, because the
// first may already be written when the second turns out malformed.
u32 ParseRemoteUnblockResponse(const u8* response, u32 length, u8* first, u32* firstLen, u8* second,
                               u32* secondLen)
{
    if (!first || !firstLen || !second || !secondLen) return QV_ERR_INVALID_PARAM;
    if (!response || length == 0) return QV_ERR_INVALID_DATA;
    u16 tag = 0;
    u32 content = 0, head = 0;
    if (QvDerGetTagAndLen(response, length, &tag, &content, &head) != QV_OK || tag != 0x30 || head > length ||
        content > length - head)
        return QV_ERR_INVALID_DATA;
    const u8* at = response + head;
    const u8* end = at + content;
    if (!TakeOctetString(&at, end, first, kRemoteStringMax, firstLen) ||
        !TakeOctetString(&at, end, second, kRemoteStringMax, secondLen))
        return QV_ERR_INVALID_DATA;
    // The random value is read at offset 16: a shorter first string has none.
    if (*firstLen < kRemoteRandomOffset + kRemoteRandomLength) return QV_ERR_INVALID_DATA;
    return 0;
}

CCryptDevice::CCryptDevice(u32 slot, IDeviceManager* manager, EnBool defaultAppOnly)
    : m_u4SlotId(slot), m_pManager(manager), m_certs(kCertPlaces, nullptr), m_u4DefaultAppOnly(defaultAppOnly)
{
    if (m_pManager) m_pManager->AddRef();
    QvMutexCreate(nullptr, &m_hLock);
    u32 word = 0;
    // Whether the token has applications is decided once, here. If its information cannot be read,
    // the device is treated as having none, and the slot itself is then listed for certificates.
    m_u4MultiApp = TokenWord584(&word) == 0 && word == kTokenWithApps ? 1 : 0;
}

CCryptDevice::~CCryptDevice()
{
    // Both caches are emptied while the mutex still exists, because the clearing methods lock it.
    // An object such as CCert holds a reference on its device, so while one is cached this
    // destructor is not reached through Release; ClearData breaks that circle.
    ClearCerts();
    ClearApps();
    if (m_pManager) m_pManager->Release();
    if (m_hLock) QvMutexDestroy(m_hLock);
}

u32 CCryptDevice::TokenWord584(u32* word)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = GetTokenInfo(&info)) return rc;
    *word = info.tokenType;
    return 0;
}

u32 CCryptDevice::GetTokenInfo(BlkTokenInfoTag* info) { return SlotGetTokenInfo(m_u4SlotId, info); }

u32 CCryptDevice::GetSn(char* buf, u32 size)
{
    // One byte more than the longest id, all zero at first, keeps the text terminated even when
    // the id fills all 64 bytes.
    u8 id[kMediaIdMax + 1] = {};
    u32 length = kMediaIdMax;
    if (u32 rc = SlotGetMediaId(m_u4SlotId, id, &length)) return rc;
    const u32 n = static_cast<u32>(strnlen(reinterpret_cast<char*>(id), length < kMediaIdMax ? length : kMediaIdMax));
    return QvGetReturnString(reinterpret_cast<char*>(id), n, buf, &size);
}

u32 CCryptDevice::GetSn(wchar_t* buf, u32 size)
{
    char text[kMediaIdMax + 1];
    if (u32 rc = GetSn(text, sizeof text)) return rc;
    return QvMultiByteToWideChar(text, 0, buf, &size);
}

u32 CCryptDevice::GetLabel(char* buf, u32 size)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = GetTokenInfo(&info)) return rc;
    // The label is measured by its stored length, limited to the field, and not by a terminator,
    // since a full field leaves no room for one.
    const u32 n = info.labelLen < sizeof info.label ? info.labelLen : sizeof info.label;
    return QvGetReturnString(reinterpret_cast<const char*>(info.label), n, buf, &size);
}

u32 CCryptDevice::GetLabel(wchar_t* buf, u32 size)
{
    char text[65];
    if (u32 rc = GetLabel(text, sizeof text)) return rc;
    return QvMultiByteToWideChar(text, 0, buf, &size);
}

u32 CCryptDevice::GetCertCount() { return GetCertCount(m_u4SlotId); }

// Counts on the token itself, not in the cache. Each container adds 0, 1 or 2, one for each half
// that has a key pair and a certificate. A failure at any container makes the whole answer 0, so 0
// can also mean that the count could not be taken.
u32 CCryptDevice::GetCertCount(u32 handle)
{
    std::vector<u32> containers;
    if (ListContainers(PinHandle(handle), &containers) != 0) return 0;
    u32 certs = 0;
    for (u32 container : containers) {
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        if (SlotCntGetInfo(container, &info) != 0) return 0;
        certs += HasCert(info.sign) + HasCert(info.exchange);
    }
    return certs;
}

// Start with *pos at 0 and pass it back unchanged; it always holds the next place to look at, and
// the table's size once the end is reached. The caller must release each certificate returned.
// Places shift when InsertCert enlarges the table, so a position should not be carried across a
// RefreshData.
ICert* CCryptDevice::NextCert(u32* pos, bool ofApp, u32 appHandle)
{
    if (!pos) return nullptr;
    DeviceLock lock(this);
    const u32 places = static_cast<u32>(m_certs.size());
    for (u32 i = *pos; i < places; ++i) {
        ICert* cert = m_certs[i];
        // The low 16 bits of a container handle name its application: container 0x00030102 belongs
        // to application 0x0102.
        if (cert && (!ofApp || (cert->GetCntHandle() & 0xFFFF) == appHandle)) {
            *pos = i + 1;
            cert->AddRef();
            return cert;
        }
    }
    *pos = places;
    return nullptr;
}

ICert* CCryptDevice::EnumCert(u32* pos) { return NextCert(pos, false, 0); }

ICert* CCryptDevice::EnumCert(u32 appHandle, u32* pos) { return NextCert(pos, true, appHandle); }

// Looks only in the cache, so a certificate appears here after RefreshData has listed it. The key
// spec is part of the match because one container can hold two certificates. The caller releases
// the result.
ICert* CCryptDevice::GetCert(u32 container, u32 keySpec)
{
    DeviceLock lock(this);
    for (ICert* cert : m_certs) {
        if (cert && cert->GetCntHandle() == container && cert->GetKeySpec() == keySpec) {
            cert->AddRef();
            return cert;
        }
    }
    return nullptr;
}

EnBool CCryptDevice::IsUserPinOriginal()
{
    u32 isDefault = 0;
    // A failed query reads as "not the original PIN", the same answer as for a PIN that has been
    // changed.
    return SlotGetPinInfo(m_u4SlotId, kPinUser, nullptr, nullptr, &isDefault) == 0 ? isDefault : 0;
}

u32 CCryptDevice::GetPinInfo(u32 type, u32* maxTries, u32* remaining, EnBool* isDefault)
{
    return GetPinInfo(m_u4SlotId, type, maxTries, remaining, isDefault);
}

u32 CCryptDevice::GetPinInfo(u32 handle, u32 type, u32* maxTries, u32* remaining, EnBool* isDefault)
{
    return SlotGetPinInfo(PinHandle(handle), type, maxTries, remaining, isDefault);
}

// Shows the outcome of an operation, success (code 0) included, and returns the result of the
// prompt, which callers compare with the button answers. A cancel code returns 0 without any
// dialog, so callers that must pass the cancel on test for it before they call.
u32 CCryptDevice::PromptMsg(u32 code, u32 kind)
{
    if (code == kCodeCancelled) return 0;  // the user's own cancel needs no message
    BlkUiPromptInputTag prompt;
    memset(&prompt, 0, sizeof prompt);
    prompt.size = sizeof prompt;
    prompt.kind = kUiPromptAboutToken;
    prompt.slotId = m_u4SlotId;
    prompt.code = code;
    prompt.value = kind;
    return SlotUiPrompt(SLOT_ERR_UI_PROMPT, 0, &prompt, sizeof prompt);
}

u32 CCryptDevice::CheckAndAlertBlockedPin(u32 type) { return CheckAndAlertBlockedPin(m_u4SlotId, type); }

// Runs before a dialog so that the user is not asked for a PIN that has no tries left. Any nonzero
// result stops the caller, be it a failed query or a blocked PIN; only the blocked case shows a
// message, and its answer is ignored.
u32 CCryptDevice::CheckAndAlertBlockedPin(u32 handle, u32 type)
{
    u32 remaining = 0;
    if (u32 rc = SlotGetPinInfo(PinHandle(handle), type, nullptr, &remaining, nullptr)) return rc;
    if (remaining != 0) return 0;
    PromptMsg(kCodePinBlockedAlert, kPromptQuestion);
    return kCodePinBlocked;
}

u32 CCryptDevice::UiVerify(u32 handle, u32 type, u32 operationKind)
{
    // The handle goes on as it came: methods that accept a slot or application handle apply
    // PinHandle themselves before calling.
    const BlkUiVerifyPolicyTag option{0, operationKind};
    return SlotUiVerifyPin(handle, type, &option, nullptr);
}

u32 CCryptDevice::VerifyPin(u32 type, const char* pin) { return VerifyPin(m_u4SlotId, type, pin); }

u32 CCryptDevice::VerifyPin(u32 handle, u32 type, const char* pin)
{
    const u32 h = PinHandle(handle);
    // With a PIN text the card's own status is returned. Without one the dialog's outcome is
    // shown, and the caller gets the answer to that message instead of the verification status,
    // except after a cancel.
    if (pin) return SlotVerifyPin(h, type, Bytes(pin), TextLength(pin));
    const u32 rc = UiVerify(h, type, kVerifyBeforeOperation);
    if (rc == kCodeCancelled) return rc;
    return PromptMsg(rc, kPromptVerifyPin);
}

u32 CCryptDevice::ChangePin(u32 type, const char* oldPin, const char* newPin)
{
    return ChangePin(m_u4SlotId, type, oldPin, newPin);
}

namespace {

// The dialog loop of a PIN change: the result is reported, and the user may
// try again with the first button.
u32 ChangePinLoop(CCryptDevice* device, u32 handle, u32 type)
{
    for (;;) {
        const u32 rc = SlotUiChangePin(handle, type, nullptr);
        if (rc == 0) {
            device->PromptMsg(0, kPromptChangePin);
            return 0;
        }
        // The second button or a cancel in the dialog itself ends the loop without a message. For
        // other failures the message decides: the first button repeats the dialog, and any other
        // answer becomes the result.
        if (rc == kAnswerSecond || rc == kCodeCancelled) return rc;
        const u32 answer = device->PromptMsg(rc, kPromptChangePin);
        if (answer != kAnswerFirst) return answer;
    }
}

// Repeats a dialog operation while the user asks to try again; a cancel
// ends it with the cancel code (no message).
template <typename Op>
u32 RetryLoop(CCryptDevice* device, u32 kind, Op op)
{
    // Unlike ChangePinLoop, success takes the same path as failure here: it is shown, and the
    // answer to that message is what the caller receives.
    for (;;) {
        const u32 rc = op();
        if (rc == kCodeCancelled) return rc;
        const u32 answer = device->PromptMsg(rc, kind);
        if (answer != kAnswerFirst) return answer;
    }
}

}  // namespace

u32 CCryptDevice::ChangePin(u32 handle, u32 type, const char* oldPin, const char* newPin)
{
    const u32 h = PinHandle(handle);
    // Both texts are needed for the direct change; if either is missing, the dialog asks for both
    // and the one supplied is not used.
    if (oldPin && newPin)
        return SlotChangePin(h, type, Bytes(oldPin), TextLength(oldPin), Bytes(newPin), TextLength(newPin));
    if (u32 rc = CheckAndAlertBlockedPin(h, type)) return rc;
    return ChangePinLoop(this, h, type);
}

u32 CCryptDevice::ChangeOrginalPin(u32 type)
{
    u32 remaining = 0, isDefault = 0;
    if (u32 rc = SlotGetPinInfo(m_u4SlotId, type, nullptr, &remaining, &isDefault)) return rc;
    // There is nothing to offer when the PIN was already changed, and a blocked PIN could not be
    // changed with the old one; both cases count as success.
    if (isDefault != 1 || remaining == 0) return 0;
    const u32 answer = PromptMsg(kQuestionChangeDefaultPin, kPromptQuestion);
    if (answer == kAnswerSecond || answer == kCodeCancelled) return answer;
    return ChangePinLoop(this, m_u4SlotId, type);
}

u32 CCryptDevice::ChangeLabel(const char* label)
{
    if (label) return SlotChangeLabel(m_u4SlotId, label);
    u32 word = 0;
    if (u32 rc = TokenWord584(&word)) return rc;
    // On a token without applications the user PIN is checked for remaining tries first, and a
    // blocked one ends the call before the label dialog opens.
    if (word == kTokenWithoutApps) {
        if (u32 rc = CheckAndAlertBlockedPin(kPinUser)) return rc;
    }
    return RetryLoop(this, kPromptChangeLabel, [&] { return SlotUiChangeLabel(m_u4SlotId, nullptr); });
}

u32 CCryptDevice::UnblockUserPin(const char* soPin, const char* newPin)
{
    return UnblockUserPin(m_u4SlotId, soPin, newPin);
}

u32 CCryptDevice::UnblockUserPin(u32 handle, const char* soPin, const char* newPin)
{
    const u32 h = PinHandle(handle);
    if (soPin && newPin)
        return SlotUnblockPin(h, Bytes(soPin), TextLength(soPin), Bytes(newPin), TextLength(newPin));
    // The security officer's PIN authorises the unblocking, so its tries are the ones checked, not
    // those of the user PIN.
    if (u32 rc = CheckAndAlertBlockedPin(h, kPinSo)) return rc;
    return RetryLoop(this, kPromptUnblockPin, [&] { return SlotUiUnblockPin(h, nullptr); });
}

u32 CCryptDevice::RemoteUnblockUserPin(const u8* random, u32 randomLength, const u8* proof, u32 proofLength,
                                       const u8* newPin, u32 newPinLength)
{
    // The union pads the record to its full 264 bytes, and all of it is zeroed, so fields not set
    // below are 0. The record only points to proof and random, which must therefore stay valid
    // until the call returns.
    union {
        BlkRemoteAuthTag auth;
        u8 bytes[kRemoteAuthRecordSize];
    } record;
    static_assert(sizeof record == kRemoteAuthRecordSize, "the remote-authentication record is 264 bytes");
    memset(&record, 0, sizeof record);
    record.auth.hashAlg = QV_HASH_SM3;
    record.auth.dataA = proof;
    record.auth.dataALen = proofLength;
    record.auth.dataB = random;
    record.auth.dataBLen = randomLength;
    return SlotUnblockPinRemote(m_u4SlotId, &record.auth, kPinUser, newPin, newPinLength, nullptr);
}

u32 CCryptDevice::RemoteUnblockUserPin()
{
    std::vector<u8> pin(kRemotePinSize), response(kRemoteResponseSize);
    std::vector<u8> first(kRemoteStringMax), proof(kRemoteStringMax);
    // The PIN (and what came with it) is wiped on every path out.
    Wiped wipePin{pin.data(), kRemotePinSize}, wipeResponse{response.data(), kRemoteResponseSize};
    // The wipes cover the full capacity and not the returned length, so they do not depend on how
    // far the dialog or the parser got.
    Wiped wipeFirst{first.data(), kRemoteStringMax}, wipeProof{proof.data(), kRemoteStringMax};
    u32 pinLength = kRemotePinSize, responseLength = kRemoteResponseSize;
    if (u32 rc = SlotUiGetRemoteUnblockPin(m_u4SlotId, pin.data(), &pinLength, response.data(), &responseLength,
                                           nullptr))
        return rc;
    // Lengths returned by the dialog are checked against the buffers before they are used to read
    // from them.
    if (pinLength > kRemotePinSize || responseLength > kRemoteResponseSize) return QV_ERR_INVALID_DATA;
    u32 firstLength = 0, proofLength = 0;
    if (u32 rc = ParseRemoteUnblockResponse(response.data(), responseLength, first.data(), &firstLength,
                                            proof.data(), &proofLength))
        return rc;
    // Only a slice of the first string is the random value. The parser has already made sure that
    // the string reaches to the end of that slice.
    return RemoteUnblockUserPin(first.data() + kRemoteRandomOffset, kRemoteRandomLength, proof.data(), proofLength,
                                pin.data(), pinLength);
}

u32 CCryptDevice::GetRemoteAuthParam(EnRemoteOp op, u8* buf, u32* length)
{
    return SlotGetRemoteAuthParam(m_u4SlotId, op, buf, length, nullptr);
}

u32 CCryptDevice::DeleteCert(u32 container, u32 keySpec, u32 pinType)
{
    // A pin type of 0 skips verification, for callers that have already dealt with it. The PIN
    // belongs to the application, hence the low 16 bits of the container handle.
    if (pinType) {
        if (u32 rc = CheckAndAlertBlockedPin(container & 0xFFFF, pinType)) return rc;
        if (u32 rc = UiVerify(container & 0xFFFF, pinType, kVerifyBeforeDeletion)) return rc;
    }
    BlkSlotCntInfoTag info;
    memset(&info, 0, sizeof info);
    if (u32 rc = SlotCntGetInfo(container, &info)) return rc;
    // The certificate goes with its key pair, and the container with it
    // when the other half is empty: the tool's delete removes the identity.
    u32 what = keySpec | 0x30;
    if (info.sign.flags == 0) what |= 0x02;
    if (info.exchange.flags == 0) what |= 0x01;
    return SlotCntDelete(container, what);
}

u32 CCryptDevice::DeleteCnt(u32 container, u32 pinType)
{
    if (pinType) {
        if (u32 rc = CheckAndAlertBlockedPin(container & 0xFFFF, pinType)) return rc;
        if (u32 rc = UiVerify(container & 0xFFFF, pinType, kVerifyBeforeDeletion)) return rc;
    }
    return SlotCntDelete(container, 0x33);
}

u32 CCryptDevice::DeleteApp(u32 appHandle)
{
    if (u32 rc = UiVerify(appHandle, 4, kVerifyBeforeOperation)) return rc;
    // Deletion goes by name, so the name is first looked up through the handle. The extra byte
    // terminates a name that runs to the end of the 49-byte record.
    u8 info[kAppInfoSize + 1] = {};
    if (u32 rc = SlotAppGetInfo(appHandle, info)) return rc;
    info[kAppInfoSize] = 0;
    return SlotAppDelete(m_u4SlotId, reinterpret_cast<const char*>(info + kAppInfoNameAt));
}

u32 CCryptDevice::Format(EnBool confirm)
{
    BlkInitTokenParamTag param;
    memset(&param, 0, sizeof param);
    return Format(&param, confirm);
}

u32 CCryptDevice::Format(const BlkInitTokenParamTag* param, EnBool confirm)
{
    if (confirm == 1) {
        const u32 answer = PromptMsg(kQuestionFormat, kPromptQuestion);
        // The second and third buttons are refusals and end quietly. Any answer other than the
        // first button is taken as an error of the prompt itself and is shown as such.
        if (answer == kAnswerSecond || answer == kAnswerThird) return answer;
        if (answer != kAnswerFirst) {
            PromptMsg(answer, kPromptFormat);
            return answer;
        }
    }
    u32 word = 0;
    u32 rc = TokenWord584(&word);
    // Each step runs only while rc is still 0, and the final message reports whichever step
    // failed, or success. Only a token with applications asks for the security officer's PIN here.
    // The status is returned, not the answer to the message.
    if (rc == 0 && word == kTokenWithApps) rc = UiVerify(m_u4SlotId, kPinSo, kVerifyBeforeOperation);
    if (rc == 0) rc = SlotInitToken(m_u4SlotId, param);
    if (confirm == 1) PromptMsg(rc, kPromptFormat);
    return rc;
}

u32 CCryptDevice::GetUserProfile(u8*, u32*) { return QV_ERR_NOT_FOUND; }
u32 CCryptDevice::UpdateUserProfile(const u8*, u32) { return QV_ERR_NOT_FOUND; }

u32 CCryptDevice::RefreshData()
{
    // Applications come first: ListCerts walks the cached ones, so a new application's
    // certificates would be missed in the other order.
    if (m_u4MultiApp) {
        if (u32 rc = ListApps()) return rc;
    }
    return ListCerts();
}

u32 CCryptDevice::ClearData()
{
    ClearCerts();
    if (m_u4MultiApp) ClearApps();
    return 0;
}

u32 CCryptDevice::Set2GSignTimeOut(u32 value)
{
    const u32 rc = SlotSet2GSignTimeOut(m_u4SlotId, value);
    if (rc == kCodeCancelled) return rc;
    return PromptMsg(rc, kPromptSignTimeOut);
}

u32 CCryptDevice::RegisterFingerPrint(u32 handle, u32 pinType, u32 fpType, u8 index, const char* alias)
{
    // The PIN is verified before the card registers anything, and its failure is shown under the
    // PIN heading, so the user can tell it from a failed registration. Past a cancel, the value
    // returned is the answer to the message.
    u32 rc = UiVerify(handle, pinType, kVerifyBeforeOperation);
    if (rc != 0) return rc == kCodeCancelled ? rc : PromptMsg(rc, kPromptVerifyPin);
    rc = SlotFpRegister(handle, fpType, index, 1u, alias, nullptr, nullptr);
    if (rc == kCodeCancelled) return rc;
    return PromptMsg(rc, kPromptFpRegister);
}

u32 CCryptDevice::UnregFingerPrint(u32 handle, u32 pinType, u32 fpType, u8 index)
{
    u32 rc = UiVerify(handle, pinType, kVerifyBeforeOperation);
    if (rc != 0) return rc == kCodeCancelled ? rc : PromptMsg(rc, kPromptVerifyPin);
    rc = SlotFpUnregister(handle, fpType, index);
    if (rc == kCodeCancelled) return rc;
    return PromptMsg(rc, kPromptFpUnregister);
}

u32 CCryptDevice::EnumFingerPrintInfo(u32 handle, u32 fpType, BlkFpEnumInfoTag* info)
{
    if (!info) return QV_ERR_INVALID_PARAM;
    u32 size = 0;
    // The caller states its record size in the four bytes at offset 4, which must cover the whole
    // structure. The listing goes into a local record first, so the caller's stays unchanged if it
    // fails and is overwritten completely if it succeeds.
    memcpy(&size, reinterpret_cast<const u8*>(info) + 4, 4);
    if (size <= sizeof(BlkFpEnumInfoTag) - 1) return QV_ERR_BUFFER_TOO_SMALL;
    BlkFpEnumInfoTag local;
    memset(&local, 0, sizeof local);
    local.size = sizeof local;
    if (u32 rc = SlotFpEnumAlias(handle, fpType, &local)) return rc;
    memcpy(info, &local, sizeof local);
    return 0;
}

u32 CCryptDevice::UnblockFingerPrint(u32 handle, u32 pinType, u32 fpType)
{
    u32 remaining = 0;
    if (u32 rc = SlotGetPinInfo(handle, fpType, nullptr, &remaining, nullptr)) return PromptMsg(rc, kPromptFpVerify);
    // A finger with tries left is not blocked, so the user is told so and no PIN is asked for.
    if (remaining != 0) {
        PromptMsg(kCodeFpNotBlocked, kPromptFpUnblock);
        return kCodeFpNotBlocked;
    }
    const u32 rc = UiVerify(handle, pinType, kVerifyBeforeOperation);
    if (rc == 0) return PromptMsg(0, kPromptFpUnblock);
    return rc == kCodeCancelled ? rc : PromptMsg(rc, kPromptVerifyPin);
}

u32 CCryptDevice::VerifyFingerPrint(u32 handle, u32 fpType)
{
    // For the user's finger the cached PIN is cleared before the dialog opens. Unlike VerifyPin,
    // this method returns the verification status even after showing a message.
    if (fpType == kPinFpUser) SlotCachePinClr(handle);
    const u32 rc = UiVerify(handle, fpType, kVerifyForFinger);
    if (rc != kCodeCancelled) PromptMsg(rc, kPromptFpVerify);
    return rc;
}

IApplication* CCryptDevice::EnumApp(u32* pos)
{
    if (!pos) return nullptr;
    DeviceLock lock(this);
    for (u32 i = *pos; i < kMaxApps; ++i) {
        if (m_pApps[i]) {
            *pos = i + 1;
            m_pApps[i]->AddRef();
            return m_pApps[i];
        }
    }
    *pos = kMaxApps;
    return nullptr;
}

IApplication* CCryptDevice::GetDefaultApp()
{
    DeviceLock lock(this);
    for (IApplication* app : m_pApps) {
        if (!app) continue;
        u8 info[kAppInfoSize] = {};
        if (SlotAppGetInfo(app->GetAppHandle(), info) != 0) return nullptr;
        // A handle below 256 has a zero second byte, the mark ListApps also uses: 0x0002 is the
        // default application, 0x0102 is not. The query above only tests that the application
        // still answers; if one does not, the search ends with null.
        if (app->GetAppHandle() < 256) {
            app->AddRef();
            return app;
        }
    }
    return nullptr;
}

u32 CCryptDevice::GetAppCount()
{
    if (!m_u4MultiApp) return 0;
    // In this mode the answer is fixed and does not depend on whether ListApps has run.
    if (m_u4DefaultAppOnly) return 1;
    u32 n = 0, pos = 0;
    while (IApplication* app = EnumApp(&pos)) {
        ++n;
        app->Release();
    }
    return n;
}

u32 CCryptDevice::Lock() { return QvMutexWait(m_hLock, 0xFFFFFFFF); }
u32 CCryptDevice::Unlock() { return QvMutexRelease(m_hLock); }

u32 CCryptDevice::ListApps()
{
    ClearDelectApp();
    // The spare byte leaves room for a terminator even when the list fills the buffer, so strlen
    // below cannot run past the end.
    std::vector<char> names(kAppListSize + 1, '\0');
    u32 length = kAppListSize;
    u32 rc = SlotAppEnum(m_u4SlotId, names.data(), &length);
    if (rc) return rc;
    names[length < kAppListSize ? length : kAppListSize] = '\0';
    // NUL-terminated names, ended by an empty one (or by the data's end).
    for (size_t at = 0; at < length && names[at]; at += strlen(&names[at]) + 1) {
        u32 handle = 0;
        if ((rc = SlotAppOpen(m_u4SlotId, &names[at], &handle))) return rc;
        if (m_u4DefaultAppOnly) {
            u8 info[kAppInfoSize] = {};
            if ((rc = SlotAppGetInfo(handle, info))) return rc;
            // The application had to be opened to learn its handle; one that is not the default is
            // closed again so that no unused handle stays open.
            if ((handle >> 8) & 0xFF) {
                if ((rc = SlotAppClose(handle))) return rc;
                continue;
            }
        }
        InsertApp(handle);
    }
    return 0;
}

u32 CCryptDevice::ClearApps()
{
    DeviceLock lock(this);
    for (IApplication*& place : m_pApps) {
        if (IApplication* app = place) {
            // The place is emptied first, and the handle is read before Release, which may destroy
            // the object.
            place = nullptr;
            SlotAppClose(app->GetAppHandle());
            app->Release();
        }
    }
    return 0;
}

u32 CCryptDevice::ClearDelectApp()
{
    DeviceLock lock(this);
    for (IApplication*& place : m_pApps) {
        if (!place) continue;
        u8 info[kAppInfoSize] = {};
        // Any failure of the query counts as a deleted application, not just a missing one. Those
        // that answer keep their object, so references handed out earlier still match the cache.
        if (SlotAppGetInfo(place->GetAppHandle(), info) == 0) continue;
        IApplication* app = place;
        place = nullptr;
        SlotAppClose(app->GetAppHandle());
        app->Release();
    }
    return 0;
}

// Takes over an opened handle. All places are scanned before one is filled, because a duplicate
// may sit behind a free place; the free place with the highest index is used.
u32 CCryptDevice::InsertApp(u32 handle)
{
    DeviceLock lock(this);
    int empty = -1;
    for (u32 i = 0; i < kMaxApps; ++i) {
        if (!m_pApps[i])
            empty = static_cast<int>(i);
        else if (m_pApps[i]->GetAppHandle() == handle)
            return SlotAppClose(handle);  // cached already: the new open is not needed
    }
    if (empty < 0) return QV_ERR_BUFFER_TOO_SMALL;
    m_pApps[empty] = IManagerFactory::GetInstance()->CreateApp(this, handle);
    return m_pApps[empty] ? 0 : QV_ERR_NO_MEMORY;
}

u32 CCryptDevice::ListCertsOf(u32 handle)
{
    std::vector<u32> containers;
    if (u32 rc = ListContainers(handle, &containers)) return rc;
    for (u32 container : containers) {
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        if (u32 rc = SlotCntGetInfo(container, &info)) return rc;
        // The signature half is handled before the exchange half. As InsertCert fills from the
        // back, the exchange certificate usually comes out first when enumerating.
        for (u32 keySpec : {2u, 1u}) {
            if (!HasCert(Half(info, keySpec))) continue;
            // A certificate with no place in the cache would be lost from the
            // user's view: that ends the listing with its reason.
            if (u32 rc = InsertCert(container, keySpec)) return rc;
        }
    }
    return 0;
}

u32 CCryptDevice::ListCerts()
{
    // The lock spans the whole listing, so other threads see the cache before or after it, not
    // half filled. Vanished certificates are dropped first, which frees their places for new ones.
    DeviceLock lock(this);
    ClearDeletedCert();
    if (!m_u4MultiApp) return ListCertsOf(m_u4SlotId);
    u32 pos = 0;
    while (IApplication* app = EnumApp(&pos)) {
        const u32 rc = ListCertsOf(app->GetAppHandle());
        // Released before rc is tested, so the reference from EnumApp is not leaked on the error
        // path.
        app->Release();
        if (rc) return rc;
    }
    return 0;
}

u32 CCryptDevice::ClearCerts()
{
    DeviceLock lock(this);
    for (ICert*& place : m_certs) {
        if (ICert* cert = place) {
            place = nullptr;
            // Only the cache's reference is dropped; a caller still holding the certificate can go
            // on using it.
            cert->Release();
        }
    }
    return 0;
}

u32 CCryptDevice::ClearDeletedCert()
{
    DeviceLock lock(this);
    for (ICert*& place : m_certs) {
        if (!place) continue;
        BlkSlotCntInfoTag info;
        memset(&info, 0, sizeof info);
        // Only the certificate bit is tested, not the key bit that listing also demands. A
        // container that cannot be queried counts as gone too.
        const bool gone = SlotCntGetInfo(place->GetCntHandle(), &info) != 0 ||
                          !(Half(info, place->GetKeySpec()).flags & kHalfCert);
        if (gone) {
            ICert* cert = place;
            place = nullptr;
            cert->Release();
        }
    }
    return 0;
}

u32 CCryptDevice::InsertCert(u32 container, u32 keySpec)
{
    DeviceLock lock(this);
    size_t empty = m_certs.size();  // none yet
    for (size_t i = 0; i < m_certs.size(); ++i) {
        if (!m_certs[i])
            empty = i;
        else if (m_certs[i]->GetCntHandle() == container && m_certs[i]->GetKeySpec() == keySpec)
            return 0;
    }
    // Created before the table grows, so a failure leaves the cache as it was. The reference that
    // CreateCert returns becomes the cache's own.
    ICert* cert = IManagerFactory::GetInstance()->CreateCert(this, container, keySpec);
    if (!cert) return QV_ERR_NO_MEMORY;
    if (empty == m_certs.size()) {
        // Every place is taken: as many again in front of them, the last of
        // which the new certificate takes (it still comes first).
        const size_t added = m_certs.empty() ? kCertPlaces : m_certs.size();
        // With four places, all taken, four more go in front: the old entries move to 4 to 7 and
        // the new certificate takes index 3. The next one then finds 2 as the highest free place,
        // so newer entries keep coming before older ones.
        m_certs.insert(m_certs.begin(), added, nullptr);
        empty = added - 1;
    }
    m_certs[empty] = cert;
    return 0;
}

}  // namespace quorvex
