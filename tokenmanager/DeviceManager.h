// The device manager: one device object per present token, the binding of
// the library, and the device events it turns into the tool's event kinds
// and broadcasts to the registered handlers.  Events arrive on the binding's
// monitor thread.
#pragma once
#include "common/QvMutex.h"
#include "tokenmanager/ManagerObjects.h"

namespace quorvex {

// One row of the event-parser table: the kind it produces and its check
// (0 when the row applies to the code and device).
struct BlkDeviceEventParserTag {
    EnDeviceEventTag kind;
    u32 (*check)(u32 code, EnDeviceEventTag kind, ICryptDevice* device);
};

constexpr u32 kMaxDevices = 32;
constexpr u32 kMaxEventHandlers = 128;
constexpr u32 kEventParserRows = 11;

class CDeviceManager : public IDeviceManager, public CObject {
public:
    explicit CDeviceManager(IConfig* config);
    ~CDeviceManager() override;
    CDeviceManager(const CDeviceManager&) = delete;
    CDeviceManager& operator=(const CDeviceManager&) = delete;

    u32 Init() override;
    u32 Init(const char* libraryPath) override;
    u32 SetUiLangId(u32 language) override;
    u32 Final() override;
    ICryptDevice* GetDevice(u32 slot) override;
    ICryptDevice* GetDevice(const char* serial) override;
    u32 GetDeviceCount() override;
    ICryptDevice* EnumDevice(u32* pos) override;
    u32 RegisterEventHandler(IDeviceEventHandler* handler) override;
    u32 UnregisterEventHandler(IDeviceEventHandler* handler) override;
    u32 UnregisterAllHandler() override;
    u32 BroadcastMessage(EnDeviceEventTag kind, ICryptDevice* device) override;

    virtual u32 OnSlotEvent(u32 slot, u32 code);
    virtual u32 AddDevice(u32 slot, ICryptDevice** out);
    virtual u32 RemoveDevice(u32 slot);
    virtual EnBool IsDeviceExisted(u32 slot);
    virtual u32 Lock();
    virtual u32 Unlock();
    virtual u32 GetEventParsers(BlkDeviceEventParserTag* rows, u32* count);

    // The one instance while it exists, else NULL.
    static CDeviceManager* Singleton() { return ms_pSingeltonDeviceManager; }
    static void SlotEventCallBack(u32 slot, u32 code);
    static u32 CheckDeviceEvent(u32 code, EnDeviceEventTag kind, ICryptDevice* device);
    u32 ParseDeviceEvent(u32 code, ICryptDevice* device, EnDeviceEventTag* kinds, u32* count);

private:
    ICryptDevice* m_pDevices[kMaxDevices] = {};
    IDeviceEventHandler* m_pHandlers[kMaxEventHandlers] = {};
    IConfig* m_pConfig;
    QvMutexHandle m_hLock = nullptr;

    static CDeviceManager* ms_pSingeltonDeviceManager;
};

}  // namespace quorvex
