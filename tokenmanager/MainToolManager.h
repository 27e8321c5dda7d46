// The model behind every window of the tool: the table of present tokens
// with their certificates, applications and display names, kept up to date
// from device events, and the user operations on the selected token.  It
// has no window: the main window and the dialogs derive from it and supply
// the selection and the redraws.
//
// Threads: device events (and so AddDevice, RemoveDevice, RefreshDevice)
// arrive on the binding's monitor thread, the operations run on the main
// window's task thread, and the GTK thread reads the records.  Every reader
// and writer of the records holds the model lock, so no one sees a record
// half written.
#pragma once
#include <string>
#include <vector>

#include "common/QvMutex.h"
#include "tokenmanager/ManagerObjects.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace quorvex {

constexpr u32 kMaxDeviceRecords = 32;
constexpr u32 kMaxRecordApps = 64;

// Configuration texts of the model's messages.
constexpr u32 kCfgManagerTitle = CFG_MANAGER_TITLE;
constexpr u32 kCfgCertDeleted = CFG_MSG_CERT_DELETED;
constexpr u32 kCfgCertRegisterFailed = CFG_MSG_CERT_REGISTER_FAILED;
constexpr u32 kCfgCertUnregisterFailed = CFG_MSG_CERT_UNREGISTER_FAILED;

// What OpenCustomerMainPage answers: the tool opens no customer page.
constexpr u32 kNoCustomerPage = 0xE0FFFFFF;

struct CertEntry {
    ICert* cert = nullptr;  // one reference
    std::string name;       // FormatCertName: "CN(YYYYMMDD-YYYYMMDD)"
    u32 hidden = 0;         // 1: not shown in the tree
};

struct AppEntry {
    IApplication* app = nullptr;  // one reference
    std::string name;
};

struct DeviceRecord {
    ICryptDevice* device = nullptr;  // one reference
    u32 refreshed = 0;
    std::string label;
    std::vector<CertEntry> certs;  // every certificate the device lists, in its order
    AppEntry apps[kMaxRecordApps];

    void ReleaseCerts();
    void ReleaseApps();
    void Clear();
};

class CMainToolManager : public IMainToolManager, public CObject {
public:
    explicit CMainToolManager(IConfig* config);
    ~CMainToolManager() override;
    CMainToolManager(const CMainToolManager&) = delete;
    CMainToolManager& operator=(const CMainToolManager&) = delete;

    // IDeviceEventHandler, IManagerUI
    u32 Lock(u32 timeout) override;
    u32 Unlock() override;
    EnBool IsEventSupported(EnDeviceEventTag kind) override;
    u32 HandleEvent(EnDeviceEventTag kind, ICryptDevice* device) override;
    u32 SetLanguage(u32 language) override;
    u32 RefreshUI() override { return 0; }

    virtual EnBool IsStandaloneVersion() { return 0; }
    virtual EnBool IsAdminVersion() { return 0; }
    virtual u32 OpenCustomerMainPage(EnUserTypeTag) { return kNoCustomerPage; }
    virtual u32 Activate(EnBool) { return 0; }
    // The selection, each with a reference for the caller; none here.
    virtual ICryptDevice* GetSelectedDevice() { return nullptr; }
    virtual ICert* GetSelectedCert() { return nullptr; }
    virtual IApplication* GetSelectedApp();
    virtual u32 ShowSm2Cert(EnBool value);
    virtual u32 AddDevice(ICryptDevice* device);
    virtual u32 RemoveDevice(ICryptDevice* device);
    virtual u32 RefreshDevice(ICryptDevice* device);
    virtual u32 ViewCertContent();
    virtual u32 GotoPersonalBankPage() { return OpenCustomerMainPage(kUserPersonal); }
    virtual u32 GotoEnterpriseBankPage() { return OpenCustomerMainPage(kUserEnterprise); }
    virtual u32 ChangeUserPin();
    virtual u32 VerifyUserPin();
    // Registration of the selected certificate with the system's
    // certificate store.  This system has none: each fails with
    // QV_ERR_NOT_SUPPORTED and says so to the user, as a failed
    // registration does (0xE0600010 without a selected certificate).
    virtual u32 RegisterCert();
    virtual u32 UnregisterCert();
    // Nothing is registered without a store: this registers, and fails.
    virtual u32 ReverseCertRegisterState();
    virtual u32 ChangeDeviceLabel();
    virtual u32 ReverseSM2ShowState();
    virtual u32 FormatDevice();
    // Formats the selected token with an initialisation record, after the
    // user confirmed (QV_ERR_INVALID_PARAM without a record).
    virtual u32 FormatDevice(const BlkInitTokenParamTag* param);
    virtual u32 VerifySoPin();
    virtual u32 ChangeSoPin();
    virtual u32 UnlockUserPin();
    virtual u32 DeleteCert();
    virtual u32 DeleteApp();
    virtual u32 EditUserProfile() { return 0; }
    virtual u32 ViewSystemAndDeviceInfo() { return 0; }
    virtual u32 Set2GSignTimeOut(u32 seconds);
    // The tool has no fingerprint window and no authentication-PIN change.
    virtual u32 FingerPrintManager() { return 0; }
    virtual u32 ChangeAuthPin() { return 0; }
    virtual u32 PromptMessage(u32 type, u32 titleId, u32 textId);
    virtual u32 PromptMessage(u32 type, const char* title, const char* text);
    virtual u32 OnInsertDevice(ICryptDevice* device);
    virtual u32 OnRemoveDevice(ICryptDevice* device);
    virtual u32 OnRefreshDevice(ICryptDevice* device);
    virtual u32 OnCertSelectChange(ICryptDevice*, ICert*) { return RefreshButtons(); }
    virtual u32 RefreshButtons() { return 0; }
    virtual u32 RefreshDeviceTree() { return 0; }
    virtual u32 FormatDeviceName(ICryptDevice* device, std::string* out);
    // "CN(YYYYMMDD-YYYYMMDD)"; QV_ERR_BUFFER_TOO_SMALL when size is below
    // the common name's length + 20.
    virtual u32 FormatCertName(ICert* cert, std::string* out, u32 size);
    virtual EnBool IsDeviceExisted(u32 slot);

    // For the windows and the tests (under the model lock).
    u32 DeviceCount() const { return m_i4Count; }
    const DeviceRecord& Record(u32 i) const { return m_records[i]; }

protected:
    IConfig* m_pConfig;
    QvMutexHandle m_hLock = nullptr;
    DeviceRecord m_records[kMaxDeviceRecords];
    u32 m_i4Count = 0;
    u32 m_i4Sm2Hidden = 0;

private:
    // A PIN operation on the selected token (or its selected application).
    template <typename Op>
    u32 PinOperation(Op op);
    // An operation on the selected token.
    template <typename Op>
    u32 DeviceOperation(Op op);
    u32 CertRegistration(u32 failedTextId);
    DeviceRecord* FindRecord(u32 slot);
    void FillCertEntry(DeviceRecord* r, ICert* cert);
};

// Holds the model lock for a scope.
class ModelLock {
public:
    explicit ModelLock(IDeviceEventHandler* m) : m_(m) { m_->Lock(0xFFFFFFFF); }
    ~ModelLock() { m_->Unlock(); }
    ModelLock(const ModelLock&) = delete;
    ModelLock& operator=(const ModelLock&) = delete;

private:
    IDeviceEventHandler* m_;
};

}  // namespace quorvex
