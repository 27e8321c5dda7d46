/*
 * Keeps the table of present tokens with their names, certificates and applications, and runs the
 * user's operations on the selected one. Events enter through HandleEvent, which asks the slot
 * whether a token is really there, updates the table and then calls the virtual redraw hooks.
 * Operations fetch the selection through virtual getters and hold a reference to it while they
 * run. The records in use are the first m_i4Count entries, without gaps; they are changed under
 * the model lock, and each owns one reference to every object it lists.
 */
#include "tokenmanager/MainToolManager.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/QvErrors.h"
#include "tokenmanager/CryptDevice.h"
#include "slot/SlotDevice.h"
#include "tokenmanager/SlotLibBinding.h"

namespace quorvex {

namespace {

constexpr u32 kNoSelection = QV_ERR_NO_TOKEN;  // nothing selected

// Nulling the pointer makes a second Drop do nothing, so records can be cleared repeatedly.
template <typename T>
void Drop(T*& p)
{
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

// The entries have no destructor that releases the certificate, so the references must be dropped
// before the vector is cleared.
void DeviceRecord::ReleaseCerts()
{
    for (CertEntry& e : certs) Drop(e.cert);
    certs.clear();
}

// The array has a fixed size, so entries are emptied in place; unused ones hold null and are
// skipped by Drop.
void DeviceRecord::ReleaseApps()
{
    for (AppEntry& e : apps) {
        Drop(e.app);
        e.name.clear();
    }
}

// Returns the record to its initial state, letting go of certificates and applications before the
// device they came from.
void DeviceRecord::Clear()
{
    ReleaseCerts();
    ReleaseApps();
    Drop(device);
    refreshed = 0;
    label.clear();
}

CMainToolManager::CMainToolManager(IConfig* config) : m_pConfig(config)
{
    if (m_pConfig) m_pConfig->AddRef();
    QvMutexCreate(nullptr, &m_hLock);
}

CMainToolManager::~CMainToolManager()
{
    // Covers all the records, not just those in use; clearing an empty one has no effect.
    for (DeviceRecord& r : m_records) r.Clear();
    if (m_hLock) QvMutexDestroy(m_hLock);
    if (m_pConfig) m_pConfig->Release();
}

// Without a mutex Lock reports an error, while Unlock returns 0.
u32 CMainToolManager::Lock(u32 timeout) { return m_hLock ? QvMutexWait(m_hLock, timeout) : QV_ERR_INVALID_DATA; }

u32 CMainToolManager::Unlock() { return m_hLock ? QvMutexRelease(m_hLock) : 0; }

// kEventNoDevice is accepted too, although HandleEvent has no case for it and merely releases the
// device that comes with it.
EnBool CMainToolManager::IsEventSupported(EnDeviceEventTag kind)
{
    switch (kind) {
    case kEventInserted: case kEventInsertedOther: case kEventReinitialised: case kEventRemoved:
    case kEventInitialised: case kEventDataChanged: case kEventDriverChange: case kEventNoDevice:
        return 1;
    default:
        return 0;
    }
}

// Takes over the caller's device reference and releases it once, after whichever case ran. An
// event without a device does nothing and returns 0.
u32 CMainToolManager::HandleEvent(EnDeviceEventTag kind, ICryptDevice* device)
{
    u32 rc = 0;
    if (device) {
        switch (kind) {
        case kEventReinitialised: case kEventInitialised: case kEventDataChanged:
            rc = RefreshDevice(device);
            // The redraw happens even if the refresh failed, unlike in OnRefreshDevice, since the
            // record may already have lost its old certificates.
            RefreshDeviceTree();
            RefreshButtons();
            break;
        case kEventRemoved: case kEventDriverChange:
            // Acts on the slot's state now, not at the time of the event: if a token answers there
            // again, the record is kept. Insertion makes the opposite check, so a token already
            // pulled out is not added.
            if (!IsDeviceExisted(device->GetSlotId())) rc = OnRemoveDevice(device);
            break;
        case kEventInserted: case kEventInsertedOther:
            if (IsDeviceExisted(device->GetSlotId())) rc = OnInsertDevice(device);
            break;
        default:
            break;
        }
        device->Release();  // the event's reference
    }
    return rc;
}

// The configuration changes first, so that RefreshUI reads the texts in the new language.
u32 CMainToolManager::SetLanguage(u32 language)
{
    if (m_pConfig) m_pConfig->SetLanguage(language);
    return RefreshUI();
}

IApplication* CMainToolManager::GetSelectedApp()
{
    Ref<ICryptDevice> device(GetSelectedDevice());
    return device ? device->GetDefaultApp() : nullptr;
}

// The value is stored as the hidden flag, so 1 hides the SM2 certificates and 0 shows them. The
// inner block gives the lock back before the tree is redrawn.
u32 CMainToolManager::ShowSm2Cert(EnBool value)
{
    {
        ModelLock lock(this);
        for (u32 i = 0; i < m_i4Count; ++i)
            for (CertEntry& e : m_records[i].certs)
                if (e.cert && e.cert->IsSm2() == 1) e.hidden = value;
    }
    return RefreshDeviceTree();
}

// Keeps the new state in m_i4Sm2Hidden as well, where FillCertEntry picks it up for certificates
// listed later.
u32 CMainToolManager::ReverseSM2ShowState()
{
    m_i4Sm2Hidden = m_i4Sm2Hidden == 1 ? 0 : 1;
    ShowSm2Cert(m_i4Sm2Hidden);
    return RefreshButtons();
}

// Call with the model lock held. The pointer is good only until a removal shifts the records.
DeviceRecord* CMainToolManager::FindRecord(u32 slot)
{
    for (u32 i = 0; i < m_i4Count; ++i)
        if (m_records[i].device && m_records[i].device->GetSlotId() == slot) return &m_records[i];
    return nullptr;
}

// Replaces a record already kept for the same slot, so a slot never appears twice. The nested
// calls take the model lock again on the same thread, so the mutex must allow that.
u32 CMainToolManager::AddDevice(ICryptDevice* device)
{
    if (!device) return QV_ERR_INVALID_PARAM;
    ModelLock lock(this);
    RemoveDevice(device);
    if (m_i4Count >= kMaxDeviceRecords) return QV_ERR_BUFFER_TOO_SMALL;
    DeviceRecord& r = m_records[m_i4Count];
    r.Clear();
    // The record needs a reference of its own, because HandleEvent releases the event's.
    device->AddRef();
    r.device = device;
    // Counted before the refresh, since FindRecord looks only below m_i4Count. The refresh result
    // is not passed on, so a token that cannot be read fully still gets its row.
    ++m_i4Count;
    RefreshDevice(device);
    return 0;
}

// Finds the record by slot, so a different object for the same slot matches as well. Having no
// record counts as success. Later records move down to close the gap: with three records, removing
// index 0 moves 1 to 0 and 2 to 1, and index 2 is cleared.
u32 CMainToolManager::RemoveDevice(ICryptDevice* device)
{
    if (!device) return QV_ERR_INVALID_PARAM;
    ModelLock lock(this);
    DeviceRecord* r = FindRecord(device->GetSlotId());
    if (!r) return 0;
    r->Clear();
    const u32 at = static_cast<u32>(r - m_records);
    for (u32 i = at; i + 1 < m_i4Count; ++i) {
        DeviceRecord& to = m_records[i];
        DeviceRecord& from = m_records[i + 1];
        to.device = from.device;
        to.refreshed = from.refreshed;
        to.label = std::move(from.label);
        to.certs.swap(from.certs);
        for (u32 k = 0; k < kMaxRecordApps; ++k) std::swap(to.apps[k], from.apps[k]);
        // The pointer was copied without AddRef, so the source must forget it, or clearing that
        // record would release the moved device.
        from.device = nullptr;
        from.refreshed = 0;
    }
    --m_i4Count;
    m_records[m_i4Count].Clear();
    return 0;
}

void CMainToolManager::FillCertEntry(DeviceRecord* r, ICert* cert)
{
    r->certs.emplace_back();
    CertEntry& e = r->certs.back();
    // The result is ignored, so a certificate whose name cannot be formed is still listed. With a
    // size of 128 the common name may have up to 108 bytes, because FormatCertName needs 20 more.
    FormatCertName(cert, &e.name, 128);
    e.cert = cert;  // takes the enumeration's reference
    e.hidden = cert->IsSm2() == 1 ? m_i4Sm2Hidden : 0;
}

// Rebuilds the label and lists of a token already in the table; an unknown slot gives
// QV_ERR_NOT_FOUND. Old certificates are released first, so an early return leaves a shorter list
// rather than a mixture of old and new.
u32 CMainToolManager::RefreshDevice(ICryptDevice* device)
{
    if (!device) return QV_ERR_INVALID_PARAM;
    ModelLock lock(this);
    DeviceRecord* r = FindRecord(device->GetSlotId());
    if (!r) return QV_ERR_NOT_FOUND;
    r->ReleaseCerts();
    r->refreshed = 1;
    u32 rc = FormatDeviceName(device, &r->label);
    if (rc) return rc;
    if (device->IsSupportMultiApp()) {
        r->ReleaseApps();
        u32 appPos = 0, appNext = 0;
        while (IApplication* app = device->EnumApp(&appPos)) {
            u8 name[33] = {};
            // One byte is held back, so a name of up to 32 bytes is still followed by a zero.
            u32 length = sizeof name - 1;
            if ((rc = app->GetAppName(name, &length)) != 0) {
                app->Release();
                return rc;
            }
            // Applications beyond the 64 entries are released and skipped together with their
            // certificates, but the enumeration runs on to its end.
            if (appNext >= kMaxRecordApps) {
                app->Release();
                continue;
            }
            AppEntry& a = r->apps[appNext++];
            a.app = app;
            a.name.assign(reinterpret_cast<char*>(name), strnlen(reinterpret_cast<char*>(name), length));
            u32 pos = 0;
            while (ICert* cert = device->EnumCert(app->GetAppHandle(), &pos)) FillCertEntry(r, cert);
        }
    } else {
        u32 pos = 0;
        while (ICert* cert = device->EnumCert(&pos)) FillCertEntry(r, cert);
    }
    return rc;
}

u32 CMainToolManager::ViewCertContent()
{
    Ref<ICert> cert(GetSelectedCert());
    if (!cert) return QV_ERR_NOT_FOUND;
    std::vector<u8> data(10240);
    u32 length = static_cast<u32>(data.size());
    return cert->GetCertData(data.data(), &length);
}

// Picks the handle an operation works on: the selected application's on a token with several
// applications, otherwise the slot id. The references keep both objects alive until op returns,
// even if an event drops the record meanwhile.
template <typename Op>
u32 CMainToolManager::PinOperation(Op op)
{
    Ref<ICryptDevice> device(GetSelectedDevice());
    if (!device) return kNoSelection;
    if (device->IsSupportMultiApp()) {
        Ref<IApplication> app(GetSelectedApp());
        if (!app) return QV_ERR_INVALID_HANDLE;
        return op(device.get(), app->GetAppHandle());
    }
    return op(device.get(), device->GetSlotId());
}

u32 CMainToolManager::ChangeUserPin()
{
    return PinOperation([](ICryptDevice* d, u32 h) { return d->ChangePin(h, 1, nullptr, nullptr); });
}

u32 CMainToolManager::VerifyUserPin()
{
    return PinOperation([](ICryptDevice* d, u32 h) { return d->VerifyPin(h, 1, nullptr); });
}

// The second argument selects the PIN: 2 here and in ChangeSoPin, 1 in the two user PIN methods.
u32 CMainToolManager::VerifySoPin()
{
    return PinOperation([](ICryptDevice* d, u32 h) { return d->VerifyPin(h, 2, nullptr); });
}

u32 CMainToolManager::ChangeSoPin()
{
    return PinOperation([](ICryptDevice* d, u32 h) { return d->ChangePin(h, 2, nullptr, nullptr); });
}

u32 CMainToolManager::UnlockUserPin()
{
    return PinOperation([](ICryptDevice* d, u32 h) { return d->UnblockUserPin(h, nullptr, nullptr); });
}

template <typename Op>
u32 CMainToolManager::DeviceOperation(Op op)
{
    Ref<ICryptDevice> device(GetSelectedDevice());
    return device ? op(device.get()) : kNoSelection;
}

u32 CMainToolManager::ChangeDeviceLabel()
{
    return DeviceOperation([](ICryptDevice* d) { return d->ChangeLabel(nullptr); });
}

u32 CMainToolManager::FormatDevice()
{
    return DeviceOperation([](ICryptDevice* d) { return d->Format(1); });
}

u32 CMainToolManager::FormatDevice(const BlkInitTokenParamTag* param)
{
    // Refused before the user is asked: a format without its record could
    // only fail after the confirmation.
    if (!param) return QV_ERR_INVALID_PARAM;
    return DeviceOperation([param](ICryptDevice* d) { return d->Format(param, 1); });
}

u32 CMainToolManager::Set2GSignTimeOut(u32 seconds)
{
    return DeviceOperation([seconds](ICryptDevice* d) { return d->Set2GSignTimeOut(seconds); });
}

// The registering and unregistering calls differ only in the text shown. Without a selected
// certificate no message appears.
u32 CMainToolManager::CertRegistration(u32 failedTextId)
{
    Ref<ICert> cert(GetSelectedCert());
    if (!cert) return kNoSelection;
    PromptMessage(2, kCfgManagerTitle, failedTextId);
    return QV_ERR_NOT_SUPPORTED;
}

u32 CMainToolManager::RegisterCert() { return CertRegistration(kCfgCertRegisterFailed); }

u32 CMainToolManager::UnregisterCert() { return CertRegistration(kCfgCertUnregisterFailed); }

u32 CMainToolManager::ReverseCertRegisterState() { return RegisterCert(); }

// Success is confirmed with a message. A cancelled operation and a locked PIN return their code
// silently; other errors are shown through the device.
u32 CMainToolManager::DeleteCert()
{
    Ref<ICert> cert(GetSelectedCert());
    Ref<ICryptDevice> device(GetSelectedDevice());
    if (!cert || !device) return kNoSelection;
    const u32 rc = device->DeleteCert(cert->GetCntHandle(), cert->GetKeySpec(), 1);
    if (rc == 0)
        PromptMessage(0, kCfgManagerTitle, kCfgCertDeleted);
    else if (rc != SLOT_ERR_CANCELLED && rc != SLOT_ERR_PIN_LOCKED)
        device->PromptMsg(rc, 0);
    return rc;
}

u32 CMainToolManager::DeleteApp()
{
    Ref<IApplication> app(GetSelectedApp());
    Ref<ICryptDevice> device(GetSelectedDevice());
    if (!app || !device) return kNoSelection;
    const u32 rc = device->DeleteApp(app->GetAppHandle());
    if (rc != 0 && rc != SLOT_ERR_CANCELLED && rc != SLOT_ERR_PIN_LOCKED) device->PromptMsg(rc, 0);
    return rc;
}

// Looks up both texts and passes them to the overload taking strings, which a window can override.
// Without a configuration both are empty and the call still goes on.
u32 CMainToolManager::PromptMessage(u32 type, u32 titleId, u32 textId)
{
    char title[256] = {}, text[256] = {};
    if (m_pConfig) {
        m_pConfig->GetString(titleId, title, sizeof title);
        m_pConfig->GetString(textId, text, sizeof text);
    }
    return PromptMessage(type, title, text);
}

u32 CMainToolManager::PromptMessage(u32, const char*, const char*) { return 0; }

// Redraws only after success. When the table is full, AddDevice has changed nothing, so there is
// nothing new to show.
u32 CMainToolManager::OnInsertDevice(ICryptDevice* device)
{
    const u32 rc = AddDevice(device);
    if (rc == 0) {
        RefreshDeviceTree();
        RefreshButtons();
    }
    return rc;
}

// RemoveDevice also returns 0 when it finds no record, so the redraw happens then too.
u32 CMainToolManager::OnRemoveDevice(ICryptDevice* device)
{
    const u32 rc = RemoveDevice(device);
    if (rc == 0) {
        RefreshDeviceTree();
        RefreshButtons();
    }
    return rc;
}

u32 CMainToolManager::OnRefreshDevice(ICryptDevice* device)
{
    const u32 rc = RefreshDevice(device);
    if (rc == 0) {
        RefreshDeviceTree();
        RefreshButtons();
    }
    return rc;
}

u32 CMainToolManager::FormatDeviceName(ICryptDevice* device, std::string* out)
{
    char label[260] = {};
    if (device->GetLabel(label, sizeof label) == 0 && label[0]) {
        *out = label;
        return 0;
    }
    // A token with no label to show (an unformatted one cannot report
    // any) is shown by its serial number; without that too, the row says
    // that the token is not initialised.
    char serial[65] = {};
    // A failed call might leave part of a number behind, so the text is emptied. The result is
    // still 0, which lets RefreshDevice go on to the certificates.
    if (device->GetSn(serial, sizeof serial) != 0) serial[0] = 0;
    *out = serial;
    return 0;
}

// Writes to out only after every step has succeeded, so an error leaves it untouched.
u32 CMainToolManager::FormatCertName(ICert* cert, std::string* out, u32 size)
{
    std::vector<char> cn(2048);
    if (u32 rc = cert->GetCn(cn.data(), static_cast<u32>(cn.size()))) return rc;
    char from[32] = {}, to[32] = {};
    u32 fromSize = sizeof from, toSize = sizeof to;
    if (u32 rc = cert->GetDateInfo(nullptr, from, &fromSize, to, &toSize)) return rc;
    const size_t cnLength = strlen(cn.data());
    // The dates take 1+8+1+8+1 = 19 characters and the terminator one more. A common name of 4
    // bytes therefore needs a size of at least 24.
    if (size < cnLength + 20) return QV_ERR_BUFFER_TOO_SMALL;
    char dates[40];
    snprintf(dates, sizeof dates, "(%.8s-%.8s)", from, to);
    *out = std::string(cn.data()) + dates;
    return 0;
}

// Asks the slot for its media id and uses only the result code; the id itself is dropped.
EnBool CMainToolManager::IsDeviceExisted(u32 slot)
{
    u8 id[64];
    u32 length = sizeof id;
    return SlotGetMediaId(slot, id, &length) == 0 ? 1 : 0;
}

}  // namespace quorvex
