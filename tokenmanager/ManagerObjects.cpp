// The object base and the factory singleton.
#include "tokenmanager/ManagerObjects.h"

#include "tokenmanager/Cert.h"
#include "tokenmanager/Config.h"
#include "tokenmanager/CryptDevice.h"
#include "tokenmanager/DeviceManager.h"

namespace quorvex {

namespace {

// The last id given out. Ids start at 1, because NextObjectId adds before it reads.
u32 g_u4ObjectIdNext = 0;
PFN_CreateMainToolManager g_pfnCreateMainToolManager = nullptr;

// Relaxed order is enough: the ids only have to differ, and no other data is published through the
// counter.
u32 NextObjectId() { return __atomic_add_fetch(&g_u4ObjectIdNext, 1u, __ATOMIC_RELAXED); }

class CManagerFactory : public IManagerFactory, public CObject {
public:
    IObject* GetSingletonCertStore(IConfig*) override { return nullptr; }
    IObject* GetSingletonNotificationManager(IConfig*) override { return nullptr; }

    IDeviceManager* GetSingletonDeviceManager(IConfig* config) override
    {
        // The manager clears its own pointer when it is destroyed, so a call
        // after the last release makes a new one instead of reviving a
        // freed object.
        CDeviceManager* manager = CDeviceManager::Singleton();
        // config counts only here; while a manager is alive the argument is ignored.
        if (!manager) manager = new CDeviceManager(config);
        manager->AddRef();
        return manager;
    }

    IMainToolManager* GetSingletonMainToolManager(IConfig* config) override
    {
        // A creator that gives NULL is asked again on the next call. Once a window is kept, config
        // and a later creator are ignored.
        if (!m_pMainToolManager && g_pfnCreateMainToolManager)
            m_pMainToolManager = g_pfnCreateMainToolManager(config);
        if (m_pMainToolManager) m_pMainToolManager->AddRef();
        return m_pMainToolManager;
    }

    IConfig* CreateConfig(u32 language) override
    {
        CConfig* config = CConfig::CreateBuiltin();
        config->AddRef();
        config->SetLanguage(language);
        return config;
    }

    ICert* CreateCert(ICryptDevice* device, u32 container, u32 keySpec) override
    {
        ICert* cert = new CCert(device, container, keySpec);
        cert->AddRef();
        return cert;
    }

    ICryptDevice* CreateDevice(u32 slot, IDeviceManager* manager) override
    {
        ICryptDevice* device = new CCryptDevice(slot, manager, 1);
        device->AddRef();
        return device;
    }

    IApplication* CreateApp(ICryptDevice* device, u32 appHandle) override
    {
        IApplication* app = new CApplication(device, appHandle);
        app->AddRef();
        return app;
    }

private:
    IMainToolManager* m_pMainToolManager = nullptr;
};

IManagerFactory* s_pSingletonFactory = nullptr;

}  // namespace

CObject::CObject() : m_u4ObjectId(NextObjectId()) {}

// The count is not copied but takes its initialiser 0: a copy of an object with 3 references
// starts with none, so its holder must call AddRef.
CObject::CObject(const CObject&) : IObject(), m_u4ObjectId(NextObjectId()) {}

u32 CObject::AddRef() { return __atomic_add_fetch(&m_u4RefCount, 1u, __ATOMIC_ACQ_REL); }

// Whoever brings the count to 0 deletes the object, so it must have come from new. The result is
// kept in a local because no member may be read after the delete. Acquire-release order lets the
// deleting thread see what other holders wrote before their own Release.
u32 CObject::Release()
{
    const u32 left = __atomic_sub_fetch(&m_u4RefCount, 1u, __ATOMIC_ACQ_REL);
    if (left == 0) delete this;
    return left;
}

IManagerFactory* IManagerFactory::GetInstance()
{
    // Made once, on the GTK thread before any other thread exists; never
    // destroyed.
    if (!s_pSingletonFactory) s_pSingletonFactory = new CManagerFactory;
    // No reference is added here, so the caller has none to give back.
    return s_pSingletonFactory;
}

void SetMainToolManagerCreator(PFN_CreateMainToolManager create) { g_pfnCreateMainToolManager = create; }

}  // namespace quorvex
