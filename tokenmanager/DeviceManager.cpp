/*
 * Keeps a fixed table of reference-counted device objects, one per slot, and turns the slot
 * library's event codes into broadcasts to registered handlers. An event enters through the static
 * callback, reaches the one manager instance, updates the table under the lock, then is parsed
 * into event kinds and broadcast with the lock released. The table owns one reference to each
 * device, and every lookup hands its caller another one to release. The constructor must have run
 * before the library is initialised with a path, since the callback finds the manager through the
 * static pointer.
 */
#include "tokenmanager/DeviceManager.h"

#include <cstring>

#include "common/QvErrors.h"
#include "slot/SlotDevice.h"
#include "slot/SlotLib.h"
#include "slot/SlotUi.h"
#include "tokenmanager/SlotLibBinding.h"

namespace quorvex {

namespace {

// The library's event codes (SLOT_EVENT_*) and the one the tool treats like
// an insertion though the library never sends it.
constexpr u32 kCodeInsertedOther = 0x80000001;

bool IsInsertion(u32 code) { return code == SLOT_EVENT_ATTACHED || code == kCodeInsertedOther; }
// A driver change takes the removal path too, but OnSlotEvent drops the device only if its slot no
// longer answers.
bool IsRemoval(u32 code) { return code == SLOT_EVENT_DETACHED || code == SLOT_EVENT_DRIVER_CHANGE; }

// The event-parser table: which kinds a library code produces, in the order
// they are broadcast.  Kinds 12 and 17 are answered by the check but have no
// row, so they are never produced.
const BlkDeviceEventParserTag gs_blkEventParsers[kEventParserRows] = {
    {kEventInserted, &CDeviceManager::CheckDeviceEvent},
    {kEventInsertedOther, &CDeviceManager::CheckDeviceEvent},
    {kEventReinitialised, &CDeviceManager::CheckDeviceEvent},
    {kEventRemoved, &CDeviceManager::CheckDeviceEvent},
    {kEventDefaultUserPin, &CDeviceManager::CheckDeviceEvent},
    {kEventInitialised, &CDeviceManager::CheckDeviceEvent},
    {kEventKeyGenStarted, &CDeviceManager::CheckDeviceEvent},
    {kEventCertWriting, &CDeviceManager::CheckDeviceEvent},
    {kEventCertWritten, &CDeviceManager::CheckDeviceEvent},
    {kEventDataChanged, &CDeviceManager::CheckDeviceEvent},
    {kEventNoDevice, &CDeviceManager::CheckDeviceEvent},
};

// Holds the manager's lock for a scope, so the early returns below release it as well. Scopes nest
// on one thread (OnSlotEvent holds the lock while AddDevice takes it again), so the mutex has to
// allow re-entry by its owner.
struct ManagerLock {
    explicit ManagerLock(CDeviceManager* m) : m_(m) { m_->Lock(); }
    ~ManagerLock() { m_->Unlock(); }
    CDeviceManager* m_;
};

}  // namespace

CDeviceManager* CDeviceManager::ms_pSingeltonDeviceManager = nullptr;

CDeviceManager::CDeviceManager(IConfig* config) : m_pConfig(config)
{
    if (m_pConfig) m_pConfig->AddRef();
    QvMutexCreate(nullptr, &m_hLock);
    // Published after the mutex is created, because an event arriving through this pointer locks
    // at once.
    ms_pSingeltonDeviceManager = this;
}

// Final needs the mutex to empty the table, so the mutex is destroyed last.
CDeviceManager::~CDeviceManager()
{
    Final();
    UnregisterAllHandler();
    ms_pSingeltonDeviceManager = nullptr;
    if (m_pConfig) m_pConfig->Release();
    if (m_hLock) QvMutexDestroy(m_hLock);
}

// Always fails: initialising needs the library path taken by the other overload.
u32 CDeviceManager::Init() { return QV_ERR_INVALID_PARAM; }

u32 CDeviceManager::Init(const char* libraryPath) { return SlotLibInitA(libraryPath, &SlotEventCallBack); }

u32 CDeviceManager::SetUiLangId(u32 language) { return SlotUiSetLang(language, nullptr); }

u32 CDeviceManager::Final()
{
    // Called before the lock is taken, because event callbacks take the same lock.
    SlotLibFinal();
    ManagerLock lock(this);
    for (ICryptDevice* device : m_pDevices)
        if (device) RemoveDevice(device->GetSlotId());
    return 0;
}

ICryptDevice* CDeviceManager::GetDevice(u32 slot)
{
    ManagerLock lock(this);
    for (ICryptDevice* device : m_pDevices) {
        if (device && device->GetSlotId() == slot) {
            device->AddRef();
            return device;
        }
    }
    return nullptr;
}

ICryptDevice* CDeviceManager::GetDevice(const char* serial)
{
    if (!serial) return nullptr;
    ManagerLock lock(this);
    for (ICryptDevice* device : m_pDevices) {
        if (!device) continue;
        char sn[65];
        // The serial is read from each device in turn, so one failed read ends the whole search
        // with NULL.
        if (device->GetSn(sn, sizeof sn) != 0) return nullptr;
        if (strcmp(sn, serial) == 0) {
            device->AddRef();
            return device;
        }
    }
    return nullptr;
}

u32 CDeviceManager::GetDeviceCount()
{
    ManagerLock lock(this);
    u32 n = 0;
    for (ICryptDevice* device : m_pDevices) n += device != nullptr;
    return n;
}

// Start with *pos at 0 and pass it back unchanged. With devices at places 30 and 31, the calls
// return place 30 (*pos becomes 31), place 31 (*pos becomes 32), then NULL. Each returned device
// carries a reference for the caller.
ICryptDevice* CDeviceManager::EnumDevice(u32* pos)
{
    if (!pos || *pos >= kMaxDevices) return nullptr;
    ManagerLock lock(this);
    for (u32 i = *pos; i < kMaxDevices; ++i) {
        if (m_pDevices[i]) {
            *pos = i + 1;
            m_pDevices[i]->AddRef();
            return m_pDevices[i];
        }
    }
    *pos = kMaxDevices;
    return nullptr;
}

// The manager keeps a reference until the handler is unregistered. A handler registered twice
// fills two places, gets each supported event twice and must be unregistered twice.
u32 CDeviceManager::RegisterEventHandler(IDeviceEventHandler* handler)
{
    for (IDeviceEventHandler*& place : m_pHandlers) {
        if (!place) {
            if (handler) handler->AddRef();
            place = handler;
            return 0;
        }
    }
    return QV_ERR_BUFFER_TOO_SMALL;
}

// Clears only the first matching place; an unknown handler still gives 0.
u32 CDeviceManager::UnregisterEventHandler(IDeviceEventHandler* handler)
{
    for (IDeviceEventHandler*& place : m_pHandlers) {
        if (handler && place == handler) {
            place = nullptr;
            handler->Release();
            return 0;
        }
    }
    return 0;
}

u32 CDeviceManager::UnregisterAllHandler()
{
    for (IDeviceEventHandler*& place : m_pHandlers) {
        if (IDeviceEventHandler* h = place) {
            place = nullptr;
            h->Release();
        }
    }
    return 0;
}

u32 CDeviceManager::BroadcastMessage(EnDeviceEventTag kind, ICryptDevice* device)
{
    for (IDeviceEventHandler* handler : m_pHandlers) {
        if (handler && handler->IsEventSupported(kind) == 1) {
            // One reference per handler called; it is not released here, so it passes to the
            // handler.
            if (device) device->AddRef();
            handler->HandleEvent(kind, device);
        }
    }
    return 0;
}

u32 CDeviceManager::OnSlotEvent(u32 slot, u32 code)
{
    ICryptDevice* device = nullptr;
    u32 rc = 0;
    Lock();
    if (IsInsertion(code)) {
        rc = AddDevice(slot, &device);
    } else if (IsRemoval(code)) {
        // The device is removed before the event is parsed, so that the check for kEventNoDevice
        // counts only the devices that remain.
        device = GetDevice(slot);
        // The reference taken above keeps the object for the broadcast.
        if (!IsDeviceExisted(slot)) RemoveDevice(slot);
    } else {
        device = GetDevice(slot);
    }
    // Released before refreshing and broadcasting, so handlers run without the manager's lock held
    // by this thread.
    Unlock();
    if (!device) return rc ? rc : QV_ERR_NOT_FOUND;  // events of unknown slots are dropped
    if (rc == 0) {
        // Comes before parsing, because the default-PIN check queries the device. After a removal
        // the token may be gone, so no refresh is tried.
        if (!IsRemoval(code)) device->RefreshData();
        // 64 places are ample: the table has 11 rows and each yields at most one kind.
        EnDeviceEventTag kinds[64];
        u32 count = 64;
        rc = ParseDeviceEvent(code, device, kinds, &count);
        if (rc == 0)
            for (u32 i = 0; i < count; ++i) BroadcastMessage(kinds[i], device);
    }
    device->Release();
    return rc;
}

// On success *out holds a reference for the caller, besides the one the table keeps. A slot
// already in the table is refreshed and reused rather than given a second object.
u32 CDeviceManager::AddDevice(u32 slot, ICryptDevice** out)
{
    if (!out) return QV_ERR_INVALID_PARAM;
    ManagerLock lock(this);
    int empty = -1;
    ICryptDevice* device = nullptr;
    for (u32 i = 0; i < kMaxDevices; ++i) {
        if (!m_pDevices[i]) {
            // The scan goes on, so the last empty place wins: in an empty table the first device
            // goes to place 31 and the next to 30.
            empty = static_cast<int>(i);
        } else if (m_pDevices[i]->GetSlotId() == slot) {
            device = m_pDevices[i];
            device->RefreshData();
            break;
        }
    }
    if (!device) {
        if (empty < 0) return QV_ERR_BUFFER_TOO_SMALL;
        // The token can be gone again by the time its insertion is handled; no object is then
        // made.
        if (IsDeviceExisted(slot) != 1) return QV_ERR_NOT_FOUND;
        device = IManagerFactory::GetInstance()->CreateDevice(slot, this);
        if (!device) return QV_ERR_NO_MEMORY;
        m_pDevices[empty] = device;
    }
    device->AddRef();
    *out = device;
    return 0;
}

u32 CDeviceManager::RemoveDevice(u32 slot)
{
    ManagerLock lock(this);
    for (ICryptDevice*& place : m_pDevices) {
        if (place && place->GetSlotId() == slot) {
            ICryptDevice* device = place;
            // Emptied first, so the table no longer leads to a device being cleared. ClearData is
            // called explicitly because others may hold references that keep the object alive
            // after the Release.
            place = nullptr;
            device->ClearData();
            device->Release();
            return 0;
        }
    }
    return QV_ERR_NOT_FOUND;
}

EnBool CDeviceManager::IsDeviceExisted(u32 slot)
{
    u8 id[64];
    u32 length = sizeof id;
    return SlotGetMediaId(slot, id, &length) == 0 ? 1 : 0;
}

u32 CDeviceManager::Lock() { return QvMutexWait(m_hLock, 0xFFFFFFFF); }

u32 CDeviceManager::Unlock() { return QvMutexRelease(m_hLock); }

// With rows NULL it only reports the row count. Otherwise *count must give the room in rows, and
// it is set to the needed count even when that room is too small.
u32 CDeviceManager::GetEventParsers(BlkDeviceEventParserTag* rows, u32* count)
{
    if (!count) return QV_ERR_INVALID_PARAM;
    const u32 given = *count;
    *count = kEventParserRows;
    if (!rows) return 0;
    if (given < kEventParserRows) return QV_ERR_BUFFER_TOO_SMALL;
    memcpy(rows, gs_blkEventParsers, sizeof gs_blkEventParsers);
    return 0;
}

// The library passes no context pointer, so the manager is found through the static one; with no
// manager the event is dropped.
void CDeviceManager::SlotEventCallBack(u32 slot, u32 code)
{
    if (CDeviceManager* manager = ms_pSingeltonDeviceManager) manager->OnSlotEvent(slot, code);
}

// Returns 0 when the kind applies and QV_ERR_NOT_FOUND when it doesn't, which the parser takes as
// a skipped row, not a failure.
u32 CDeviceManager::CheckDeviceEvent(u32 code, EnDeviceEventTag kind, ICryptDevice* device)
{
    bool applies = false;
    switch (kind) {
    case kEventInserted: applies = code == SLOT_EVENT_ATTACHED; break;
    case kEventInsertedOther: applies = code == kCodeInsertedOther; break;
    case kEventReinitialised: applies = code == SLOT_EVENT_TOKEN_CHANGED; break;
    case kEventRemoved: applies = code == SLOT_EVENT_DETACHED; break;
    case kEventDefaultUserPin: applies = IsInsertion(code) && device && device->IsUserPinOriginal() == 1; break;
    case kEventInitialised: applies = code == SLOT_EVENT_INITIALISED; break;
    case kEventPinChanged: applies = code == SLOT_EVENT_PIN_CHANGED; break;
    case kEventKeyGenStarted: applies = code == SLOT_EVENT_KEYGEN_STARTED; break;
    case kEventCertWriting: applies = code == SLOT_EVENT_CERT_WRITING; break;
    case kEventCertWritten: applies = code == SLOT_EVENT_CERT_WRITTEN; break;
    case kEventDataChanged: applies = code == SLOT_EVENT_DATA_CHANGED; break;
    case kEventDriverChange: applies = code == SLOT_EVENT_DRIVER_CHANGE; break;
    case kEventNoDevice:
        applies = IsRemoval(code) && ms_pSingeltonDeviceManager && ms_pSingeltonDeviceManager->GetDeviceCount() == 0;
        break;
    }
    return applies ? 0 : QV_ERR_NOT_FOUND;
}

// On entry *count is the room in kinds, on success the number written, which may be 0. One code
// can give several kinds: SLOT_EVENT_ATTACHED for a token with its original user PIN gives
// kEventInserted, then kEventDefaultUserPin, so *count is 2. Removing the last token gives
// kEventRemoved, then kEventNoDevice.
u32 CDeviceManager::ParseDeviceEvent(u32 code, ICryptDevice* device, EnDeviceEventTag* kinds, u32* count)
{
    if (!kinds || !count) return QV_ERR_INVALID_PARAM;
    BlkDeviceEventParserTag rows[128];
    u32 rowCount = 128;
    if (u32 rc = GetEventParsers(rows, &rowCount)) return rc;
    u32 n = 0;
    for (u32 i = 0; i < rowCount; ++i) {
        if (rows[i].check(code, rows[i].kind, device) != 0) continue;
        if (n >= *count) return QV_ERR_BUFFER_TOO_SMALL;
        kinds[n++] = rows[i].kind;
    }
    *count = n;
    return 0;
}

}  // namespace quorvex
