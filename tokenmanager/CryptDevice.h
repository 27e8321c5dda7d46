// The tool's object for one present token: its cached applications and
// certificates, information queries, and the user-facing token operations.
// Operations that need the user go through the library's UI functions
// (tokenui's dialogs); results are reported through PromptMsg.
#pragma once
#include <vector>

#include "common/QvErrors.h"
#include "common/QvMutex.h"
#include "tokenmanager/ManagerObjects.h"

namespace quorvex {

// Message kinds of PromptMsg: tokenui picks the text from these and the code.
enum PromptKind : u32 {
    kPromptQuestion = 0,
    kPromptChangePin = 1,
    kPromptChangeLabel = 2,
    kPromptFormat = 3,
    kPromptVerifyPin = 4,
    kPromptUnblockPin = 6,
    kPromptSignTimeOut = 8,
    kPromptFpRegister = 9,
    kPromptFpUnregister = 10,
    kPromptFpVerify = 11,
    kPromptFpUnblock = 12,
};

// Codes the tool uses with the UI and the user's answers.
constexpr u32 kCodeCancelled = SLOT_ERR_CANCELLED;        // the user cancelled a dialog
constexpr u32 kCodePinBlockedAlert = QV_SW_PIN_RETRY;  // reported when a PIN has no tries left
constexpr u32 kCodePinBlocked = SLOT_ERR_PIN_LOCKED;       // what the operation then returns
constexpr u32 kCodeFpNotBlocked = SLOT_ERR_UNBLOCK_REFUSED;
constexpr u32 kQuestionChangeDefaultPin = 0x60606001;
constexpr u32 kQuestionFormat = 0x60606002;
constexpr u32 kAnswerOther = 0x60600001;
constexpr u32 kAnswerFirst = 0x60600002;
constexpr u32 kAnswerSecond = 0x60600003;
constexpr u32 kAnswerThird = 0x60600004;

// Operation kinds of the UI-verify option record.
constexpr u32 kVerifyForFinger = 0;
constexpr u32 kVerifyBeforeOperation = 4;
constexpr u32 kVerifyBeforeDeletion = 5;

// Certificate places a device starts with; more are added when a token
// holds more certificates (one per key pair of every container).
constexpr u32 kCertPlaces = 256;
constexpr u32 kMaxApps = 255;

// The two OCTET STRINGs of a remote-unblock response (a DER SEQUENCE),
// each at most 1024 bytes.  The first must hold the 8-byte random value at
// offset 16.  Anything else gives QV_ERR_INVALID_DATA.
constexpr u32 kRemoteStringMax = 1024;
constexpr u32 kRemoteRandomOffset = 16;
constexpr u32 kRemoteRandomLength = 8;
u32 ParseRemoteUnblockResponse(const u8* response, u32 length, u8* first, u32* firstLen, u8* second,
                               u32* secondLen);

class CCryptDevice : public ICryptDevice, public CObject {
public:
    CCryptDevice(u32 slot, IDeviceManager* manager, EnBool defaultAppOnly);
    ~CCryptDevice() override;
    CCryptDevice(const CCryptDevice&) = delete;
    CCryptDevice& operator=(const CCryptDevice&) = delete;

    u32 GetSlotId() override { return m_u4SlotId; }
    u32 GetSn(char* buf, u32 size) override;
    u32 GetSn(wchar_t* buf, u32 size) override;
    u32 GetLabel(char* buf, u32 size) override;
    u32 GetLabel(wchar_t* buf, u32 size) override;
    EnBool IsPersonalKey() override { return 1; }
    EnBool IsEnterpriseKey() override { return 0; }
    u32 GetCertCount() override;
    u32 GetCertCount(u32 handle) override;
    ICert* EnumCert(u32* pos) override;
    ICert* EnumCert(u32 appHandle, u32* pos) override;
    ICert* GetCert(u32 container, u32 keySpec) override;
    EnBool IsUserPinOriginal() override;
    u32 GetPinInfo(u32 type, u32* maxTries, u32* remaining, EnBool* isDefault) override;
    u32 GetPinInfo(u32 handle, u32 type, u32* maxTries, u32* remaining, EnBool* isDefault) override;
    EnBool IsDisconnected() override { return 0; }
    u32 PromptMsg(u32 code, u32 kind) override;
    u32 CheckAndAlertBlockedPin(u32 type) override;
    u32 CheckAndAlertBlockedPin(u32 handle, u32 type) override;
    u32 VerifyPin(u32 type, const char* pin) override;
    u32 VerifyPin(u32 handle, u32 type, const char* pin) override;
    u32 ChangePin(u32 type, const char* oldPin, const char* newPin) override;
    u32 ChangePin(u32 handle, u32 type, const char* oldPin, const char* newPin) override;
    u32 ChangeOrginalPin(u32 type) override;
    u32 ChangeLabel(const char* label) override;
    u32 UnblockUserPin(const char* soPin, const char* newPin) override;
    u32 UnblockUserPin(u32 handle, const char* soPin, const char* newPin) override;
    u32 RemoteUnblockUserPin(const u8* random, u32 randomLength, const u8* proof, u32 proofLength,
                             const u8* newPin, u32 newPinLength) override;
    u32 RemoteUnblockUserPin() override;
    u32 GetRemoteAuthParam(EnRemoteOp op, u8* buf, u32* length) override;
    u32 DeleteCert(u32 container, u32 keySpec, u32 pinType) override;
    u32 DeleteCnt(u32 container, u32 pinType) override;
    u32 DeleteApp(u32 appHandle) override;
    u32 Format(EnBool confirm) override;
    u32 Format(const BlkInitTokenParamTag* param, EnBool confirm) override;
    u32 GetUserProfile(u8* buf, u32* length) override;
    u32 UpdateUserProfile(const u8* buf, u32 length) override;
    u32 RefreshData() override;
    u32 ClearData() override;
    u32 Set2GSignTimeOut(u32 value) override;
    u32 RegisterFingerPrint(u32 handle, u32 pinType, u32 fpType, u8 index, const char* alias) override;
    u32 UnregFingerPrint(u32 handle, u32 pinType, u32 fpType, u8 index) override;
    u32 EnumFingerPrintInfo(u32 handle, u32 fpType, BlkFpEnumInfoTag* info) override;
    u32 UnblockFingerPrint(u32 handle, u32 pinType, u32 fpType) override;
    u32 VerifyFingerPrint(u32 handle, u32 fpType) override;
    IApplication* EnumApp(u32* pos) override;
    IApplication* GetDefaultApp() override;
    u32 GetAppCount() override;
    EnBool IsSupportMultiApp() override { return m_u4MultiApp; }
    u32 GetTokenInfo(BlkTokenInfoTag* info) override;

    virtual u32 Lock();
    virtual u32 Unlock();
    virtual u32 ListApps();
    virtual u32 ClearApps();
    virtual u32 ClearDelectApp();
    virtual u32 InsertApp(u32 handle);
    virtual u32 ListCerts();
    virtual u32 ClearCerts();
    virtual u32 ClearDeletedCert();
    virtual u32 InsertCert(u32 container, u32 keySpec);

private:
    // The handle a PIN operation uses: the slot id on a token without
    // several applications, whatever handle was given.
    u32 PinHandle(u32 handle) const { return m_u4MultiApp ? handle : m_u4SlotId; }
    u32 UiVerify(u32 handle, u32 type, u32 operationKind);
    // The first cached certificate at a place >= *pos (of the application
    // when ofApp), with a reference; *pos then follows it.
    ICert* NextCert(u32* pos, bool ofApp, u32 appHandle);
    u32 ListCertsOf(u32 handle);
    u32 TokenWord584(u32* word);

    u32 m_u4SlotId;
    IDeviceManager* m_pManager;
    QvMutexHandle m_hLock = nullptr;
    // NULL where empty.  A new certificate takes the last empty place: into
    // empty places the newest comes first in the enumeration, but a place
    // ClearDeletedCert emptied among others is taken again where it is.
    // When none is empty, as many places again are added in front.
    std::vector<ICert*> m_certs;
    IApplication* m_pApps[kMaxApps] = {};
    u32 m_u4MultiApp = 0;
    u32 m_u4DefaultAppOnly;
};

}  // namespace quorvex
