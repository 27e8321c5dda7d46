// The manager's model of tokens: reference-counted objects in namespace
// quorvex that callers hold through their interfaces (I...), all created by
// the factory singleton.  IObject is a virtual base of every interface and
// of CObject, so one count serves all interfaces of an object.
//
// Reference rules: every Create... and GetSingleton... returns an object
// with one reference for the caller; every Get... of an object (device,
// certificate, application) adds one; an event handed to HandleEvent carries
// one reference that the handler gives back.
#pragma once
#include <cwchar>
#include <utility>

#include "common/QvTypes.h"

struct BlkTokenInfoTag;
struct BlkInitTokenParamTag;
struct BlkFpEnumInfoTag;

namespace quorvex {

typedef u32 EnBool;

// The tool's device-event kinds (what the library's event codes become).
enum EnDeviceEventTag : u32 {
    kEventInserted = 1,
    kEventInsertedOther = 2,
    kEventReinitialised = 3,
    kEventRemoved = 4,
    kEventDefaultUserPin = 6,
    kEventInitialised = 11,
    kEventPinChanged = 12,
    kEventKeyGenStarted = 13,
    kEventCertWriting = 14,
    kEventCertWritten = 15,
    kEventDataChanged = 16,
    kEventDriverChange = 17,
    kEventNoDevice = 18,
};

// Remote operations whose parameters GetRemoteAuthParam reads.
typedef u32 EnRemoteOp;

// Whose home page OpenCustomerMainPage opens.
enum EnUserTypeTag : u32 {
    kUserPersonal = 1,
    kUserEnterprise = 2,
};

class IObject {
public:
    virtual ~IObject() = default;
    virtual u32 AddRef() = 0;
    virtual u32 Release() = 0;
    virtual u32 GetObjedtId() = 0;
};

// Reference count and object id.  Copying an object gives the copy a fresh
// id and no references; assignment copies neither.
class CObject : public virtual IObject {
public:
    CObject();
    CObject(const CObject&);
    CObject& operator=(const CObject&) { return *this; }
    u32 AddRef() override;
    u32 Release() override;
    u32 GetObjedtId() override { return m_u4ObjectId; }

private:
    u32 m_u4RefCount = 0;
    u32 m_u4ObjectId;
};

// Holds one reference of an object and gives it back when dropped.
template <typename T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already holds.
    explicit Ref(T* p) : p_(p) {}
    Ref(const Ref& o) : p_(o.p_) { if (p_) p_->AddRef(); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() { if (p_) p_->Release(); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference to the caller.
    T* detach() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

class IConfig : public virtual IObject {
public:
    virtual u32 GetProductLanguage(u32* language) = 0;
    virtual u32 SaveProductLanguage(u32 language) = 0;
    virtual u32 SetLanguage(u32 language) = 0;
    virtual u32 GetU4(u32 id, u32 def) = 0;
    virtual u32 GetU4(u32 id, u32* value) = 0;
    virtual const wchar_t* GetString(u32 id, const wchar_t* def) = 0;
    virtual const char* GetString(u32 id, const char* def) = 0;
    virtual u32 GetString(u32 id, wchar_t* buf, u32 size) = 0;
    virtual u32 GetString(u32 id, char* buf, u32 size) = 0;
    virtual u32 GetValue(u32 id, u8* buf, u32* length) = 0;
};

class ICryptDevice;

class IDeviceEventHandler : public virtual IObject {
public:
    virtual u32 Lock(u32 timeout) = 0;
    virtual u32 Unlock() = 0;
    virtual EnBool IsEventSupported(EnDeviceEventTag kind) = 0;
    virtual u32 HandleEvent(EnDeviceEventTag kind, ICryptDevice* device) = 0;
};

class IDeviceManager : public virtual IObject {
public:
    virtual u32 Init() = 0;
    virtual u32 Init(const char* libraryPath) = 0;
    virtual u32 SetUiLangId(u32 language) = 0;
    virtual u32 Final() = 0;
    virtual ICryptDevice* GetDevice(u32 slot) = 0;
    virtual ICryptDevice* GetDevice(const char* serial) = 0;
    virtual u32 GetDeviceCount() = 0;
    virtual ICryptDevice* EnumDevice(u32* pos) = 0;
    virtual u32 RegisterEventHandler(IDeviceEventHandler* handler) = 0;
    virtual u32 UnregisterEventHandler(IDeviceEventHandler* handler) = 0;
    virtual u32 UnregisterAllHandler() = 0;
    virtual u32 BroadcastMessage(EnDeviceEventTag kind, ICryptDevice* device) = 0;
};

class ICert;
class IApplication;

class ICryptDevice : public virtual IObject {
public:
    virtual u32 GetSlotId() = 0;
    virtual u32 GetSn(char* buf, u32 size) = 0;
    virtual u32 GetSn(wchar_t* buf, u32 size) = 0;
    virtual u32 GetLabel(char* buf, u32 size) = 0;
    virtual u32 GetLabel(wchar_t* buf, u32 size) = 0;
    virtual EnBool IsPersonalKey() = 0;
    virtual EnBool IsEnterpriseKey() = 0;
    virtual u32 GetCertCount() = 0;
    virtual u32 GetCertCount(u32 handle) = 0;
    virtual ICert* EnumCert(u32* pos) = 0;
    virtual ICert* EnumCert(u32 appHandle, u32* pos) = 0;
    virtual ICert* GetCert(u32 container, u32 keySpec) = 0;
    virtual EnBool IsUserPinOriginal() = 0;
    virtual u32 GetPinInfo(u32 type, u32* maxTries, u32* remaining, EnBool* isDefault) = 0;
    virtual u32 GetPinInfo(u32 handle, u32 type, u32* maxTries, u32* remaining, EnBool* isDefault) = 0;
    virtual EnBool IsDisconnected() = 0;
    virtual u32 PromptMsg(u32 code, u32 kind) = 0;
    virtual u32 CheckAndAlertBlockedPin(u32 type) = 0;
    virtual u32 CheckAndAlertBlockedPin(u32 handle, u32 type) = 0;
    virtual u32 VerifyPin(u32 type, const char* pin) = 0;
    virtual u32 VerifyPin(u32 handle, u32 type, const char* pin) = 0;
    virtual u32 ChangePin(u32 type, const char* oldPin, const char* newPin) = 0;
    virtual u32 ChangePin(u32 handle, u32 type, const char* oldPin, const char* newPin) = 0;
    virtual u32 ChangeOrginalPin(u32 type) = 0;
    virtual u32 ChangeLabel(const char* label) = 0;
    virtual u32 UnblockUserPin(const char* soPin, const char* newPin) = 0;
    virtual u32 UnblockUserPin(u32 handle, const char* soPin, const char* newPin) = 0;
    virtual u32 RemoteUnblockUserPin(const u8* random, u32 randomLength, const u8* proof, u32 proofLength,
                                     const u8* newPin, u32 newPinLength) = 0;
    virtual u32 RemoteUnblockUserPin() = 0;
    virtual u32 GetRemoteAuthParam(EnRemoteOp op, u8* buf, u32* length) = 0;
    virtual u32 DeleteCert(u32 container, u32 keySpec, u32 pinType) = 0;
    virtual u32 DeleteCnt(u32 container, u32 pinType) = 0;
    virtual u32 DeleteApp(u32 appHandle) = 0;
    virtual u32 Format(EnBool confirm) = 0;
    virtual u32 Format(const BlkInitTokenParamTag* param, EnBool confirm) = 0;
    virtual u32 GetUserProfile(u8* buf, u32* length) = 0;
    virtual u32 UpdateUserProfile(const u8* buf, u32 length) = 0;
    virtual u32 RefreshData() = 0;
    virtual u32 ClearData() = 0;
    virtual u32 Set2GSignTimeOut(u32 value) = 0;
    virtual u32 RegisterFingerPrint(u32 handle, u32 pinType, u32 fpType, u8 index, const char* alias) = 0;
    virtual u32 UnregFingerPrint(u32 handle, u32 pinType, u32 fpType, u8 index) = 0;
    virtual u32 EnumFingerPrintInfo(u32 handle, u32 fpType, BlkFpEnumInfoTag* info) = 0;
    virtual u32 UnblockFingerPrint(u32 handle, u32 pinType, u32 fpType) = 0;
    virtual u32 VerifyFingerPrint(u32 handle, u32 fpType) = 0;
    virtual IApplication* EnumApp(u32* pos) = 0;
    virtual IApplication* GetDefaultApp() = 0;
    virtual u32 GetAppCount() = 0;
    virtual EnBool IsSupportMultiApp() = 0;
    virtual u32 GetTokenInfo(BlkTokenInfoTag* info) = 0;
};

class ICert : public virtual IObject {
public:
    virtual u32 GetCntHandle() = 0;
    virtual u32 GetKeySpec() = 0;
    virtual EnBool IsSm2() = 0;
    virtual u32 GetCntName(wchar_t* buf, u32 size) = 0;
    virtual u32 GetCntName(char* buf, u32 size) = 0;
    virtual u32 GetCertData(u8* buf, u32* length) = 0;
    virtual u32 GetDateInfo(int* daysLeft, wchar_t* from, u32 fromSize, wchar_t* to, u32 toSize) = 0;
    virtual u32 GetDateInfo(int* daysLeft, char* from, u32* fromSize, char* to, u32* toSize) = 0;
    virtual u32 GetCn(wchar_t* buf, u32 size) = 0;
    virtual u32 GetCn(char* buf, u32 size) = 0;
    virtual u32 GetDn(wchar_t* buf, u32 size) = 0;
    virtual u32 GetDn(char* buf, u32 size) = 0;
    virtual ICryptDevice* GetDevice() = 0;
};

class IApplication : public virtual IObject {
public:
    virtual u32 GetAppHandle() = 0;
    virtual u32 GetAppName(u8* buf, u32* length) = 0;
    virtual ICryptDevice* GetDevice() = 0;
};

// A window that follows device events.
class IManagerUI : public IDeviceEventHandler {
public:
    virtual u32 SetLanguage(u32 language) = 0;
    virtual u32 RefreshUI() = 0;
};

// The main window's model; the window layer adds its operations.
class IMainToolManager : public IManagerUI {
};

class IManagerFactory : public virtual IObject {
public:
    static IManagerFactory* GetInstance();

    virtual IObject* GetSingletonCertStore(IConfig* config) = 0;
    virtual IDeviceManager* GetSingletonDeviceManager(IConfig* config) = 0;
    virtual IMainToolManager* GetSingletonMainToolManager(IConfig* config) = 0;
    virtual IObject* GetSingletonNotificationManager(IConfig* config) = 0;
    virtual IConfig* CreateConfig(u32 language) = 0;
    virtual ICert* CreateCert(ICryptDevice* device, u32 container, u32 keySpec) = 0;
    virtual ICryptDevice* CreateDevice(u32 slot, IDeviceManager* manager) = 0;
    virtual IApplication* CreateApp(ICryptDevice* device, u32 appHandle) = 0;
};

// The window layer installs how the main window is made (the factory keeps
// the one it made); until then GetSingletonMainToolManager gives NULL.
typedef IMainToolManager* (*PFN_CreateMainToolManager)(IConfig* config);
void SetMainToolManagerCreator(PFN_CreateMainToolManager create);

}  // namespace quorvex
