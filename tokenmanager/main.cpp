// tokenmanager: the desktop tool through which a user views the tokens and
// their certificates and manages PINs, labels and the page to open on
// insertion.  One copy runs per user: a second start raises the running
// copy's window and ends.
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/LinuxGlobalApi.h"
#include "common/QvCommon.h"
#include "common/QvEvent.h"
#include "common/QvSettings.h"
#include "crypto/QvCommonLib.h"
#include "tokenmanager/Config.h"
#include "tokenmanager/MainWindow.h"

namespace {

using namespace quorvex;

// How long the activation waiter sleeps between looks at the stop flag.
constexpr u32 kActivationWaitMs = 200;

class CManagerToolApp {
public:
    CManagerToolApp() = default;
    ~CManagerToolApp() { Release(); }
    CManagerToolApp(const CManagerToolApp&) = delete;
    CManagerToolApp& operator=(const CManagerToolApp&) = delete;

    int LoadMgrCfgFile();
    int IsInstanceExisted(EnBool* existed);
    int SetInstanceExisted(EnBool);
    int ActivateExistedInstance();
    int Run();
    void Release();

private:
    // "0x<customer>_Session_<login>", cut at 127 characters; "" when the
    // login name is unknown.
    std::string SessionEventName();
    void WaitActiveEvent(IMainToolManager* window);

    IConfig* m_pConfig = nullptr;
    QvEventHandle m_hSession = nullptr;
    QvEventHandle m_hActivation = nullptr;
    std::atomic<u32> m_u4Stop{0};
};

std::string CManagerToolApp::SessionEventName()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name) return "";
    const u32 customer = m_pConfig ? m_pConfig->GetU4(kCfgCustomerNumber, 0u) : 0;
    char name[128];
    snprintf(name, sizeof name, "0x%08x_Session_%s", customer, found->pw_name);
    return name;
}

int CManagerToolApp::LoadMgrCfgFile()
{
    u32 language = 0;
    QvOsGetLanguage(&language);
    m_pConfig = IManagerFactory::GetInstance()->CreateConfig(language);
    if (!m_pConfig) return 0;
    m_pConfig->GetProductLanguage(&language);
    // The system gives no language here; the setting chooses one.
    language = TmLanguage();
    m_pConfig->SetLanguage(language);
    return 1;
}

int CManagerToolApp::IsInstanceExisted(EnBool* existed)
{
    const std::string name = SessionEventName();
    if (name.empty()) return 0;
    QvEventHandle h = nullptr;
    if (QvEventOpen(name.c_str(), &h) != QV_OK) return 0;
    // Kept open until the process ends.
    m_hSession = h;
    *existed = 1;
    return 1;
}

int CManagerToolApp::SetInstanceExisted(EnBool)
{
    const std::string name = SessionEventName();
    if (name.empty()) return 0;
    u32 created = 0;
    if (QvEventCreateEx(name.c_str(), &created, &m_hSession) != QV_OK) return 0;
    if (!created) return 0;  // another copy made it first
    std::string activation = name + "_Event";
    if (activation.size() > 127) activation.resize(127);
    QvEventCreate(activation.c_str(), &m_hActivation);
    return 1;
}

int CManagerToolApp::ActivateExistedInstance()
{
    std::string name = SessionEventName();
    if (name.empty()) return 0;
    name += "_Event";
    if (name.size() > 127) name.resize(127);
    QvEventHandle h = nullptr;
    if (QvEventOpen(name.c_str(), &h) != QV_OK) return 0;
    const QvErrorCode rc = QvEventSet(h);
    QvEventClose(h);
    return rc == QV_OK ? 1 : 0;
}

void CManagerToolApp::WaitActiveEvent(IMainToolManager* window)
{
    auto* main = dynamic_cast<CMainToolManagerStd*>(window);
    while (!m_u4Stop) {
        if (!m_hActivation) {
            QvOsSleep(kActivationWaitMs);
            continue;
        }
        if (QvEventWait(m_hActivation, kActivationWaitMs) == QV_OK) {
            QvEventReset(m_hActivation);
            if (main) main->Activate(1);
        }
    }
}

int CManagerToolApp::Run()
{
    int result = 0;
    IMainToolManager* window = IManagerFactory::GetInstance()->GetSingletonMainToolManager(m_pConfig);
    auto* main = dynamic_cast<CMainToolManagerStd*>(window);
    if (main) {
        // The waiter is handed the window; it is joined before the window
        // and the events go away.
        std::thread waiter([this, window] { WaitActiveEvent(window); });
        if (main->DoModal(0)) {
            gtk_main();
            result = 1;
        }
        m_u4Stop = 1;
        waiter.join();
    }
    if (window) window->Release();
    if (m_pConfig) {
        m_pConfig->Release();
        m_pConfig = nullptr;
    }
    return result;
}

void CManagerToolApp::Release()
{
    if (m_hSession) QvEventClose(m_hSession);
    if (m_hActivation) QvEventClose(m_hActivation);
    m_hSession = m_hActivation = nullptr;
    if (m_pConfig) m_pConfig->Release();
    m_pConfig = nullptr;
}

}  // namespace

// Under the leak checker of a sanitizer build, besides what GTK keeps: the
// token library's start allocates a few records (184 bytes) that its
// finalisation keeps in static storage, which look leaked once the library
// is unloaded.
#define QV_LSAN_MORE_SUPPRESSIONS "leak:CallEntry\n"
#include "tokenui/LsanGtk.h"

int main(int argc, char** argv)
{
    XInitThreads();
    gdk_threads_init();
    SetMainToolManagerCreator(&CreateMainToolManagerStd);
    {
        CManagerToolApp app;
        EnBool existed = 0;
        if (QvCommonLibInit() != QV_OK) {
            QvCommonLibRelease();
            return 0;
        }
        int ok = app.LoadMgrCfgFile();
        if (ok && app.IsInstanceExisted(&existed) && existed == 1) {
            app.ActivateExistedInstance();
            ok = 0;
        }
        if (ok && app.SetInstanceExisted(1)) {
            if (gtk_init_check(&argc, &argv)) {
                memset(g_szExePath, 0, sizeof g_szExePath);
                if (GetExePath(g_szExePath, sizeof g_szExePath) == 0) {
                    gdk_threads_enter();
                    app.Run();
                    gdk_threads_leave();
                }
            }
        }
        app.Release();
    }
    QvCommonLibRelease();
    return 0;
}
