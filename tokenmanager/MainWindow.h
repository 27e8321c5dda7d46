// The main window: the present tokens and their certificates in a tree,
// five buttons whose state follows the selection, the logo and captions of
// the configuration.  It binds the library through the device manager,
// runs the long token operations on a task thread behind an invisible
// modal blocker, keeps the web-page settings and starts the browser when a
// token is inserted.
//
// Threads: the GTK thread owns every widget; the monitor thread (device
// events) only changes the model and sets flags; the task thread runs the
// requested operations on the selection captured when its button was
// pressed; the activation waiter only sets the raise flag.  The 100 ms
// timer carries out every visible change.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "tokenmanager/Dialogs.h"
#include "tokenmanager/ManagerSystem.h"
#include "tokenmanager/Window.h"

namespace quorvex {

// One row of the button table (40 bytes in the tool's records).
struct BlkBtnCfgTag {
    u32 captionId;
    u32 rules;
    char text[32];
};
static_assert(sizeof(BlkBtnCfgTag) == 40, "button row");

// Enable rules, applied in this order starting from enabled.
constexpr u32 kBtnAlwaysDisabled = 0x01;
constexpr u32 kBtnNeedsCert = 0x02;
constexpr u32 kBtnNeedsSelection = 0x04;
constexpr u32 kBtnNeedsFingerprint = 0x08;

// The order of the request flags, which is the order the task thread
// serves them in.
enum TmRequest : u32 {
    kReqVerifyUserPin,
    kReqChangeUserPin,
    kReqChangeLabel,
    kReqFormat,
    kReqDeleteCert,
    kReqUnlockUserPin,
    kReqChangeSoPin,
    kReqCount
};

class CMainToolManagerStd : public CWindow, public CMainToolManager {
public:
    CMainToolManagerStd(IConfig* config, int set, GtkWindow* parent);
    ~CMainToolManagerStd() override;

    int OnInit() override;
    int DoDelete() override;
    int DoDestroy() override;
    int DoTimer() override;

    ICert* GetSelectedCert() override;
    ICryptDevice* GetSelectedDevice() override;
    virtual int SetSelectedDevice(ICryptDevice* device);
    virtual int SetSelectedCert(ICert* cert);
    u32 RefreshUI() override;
    u32 RefreshDeviceTree() override;
    u32 ViewSystemAndDeviceInfo() override;
    virtual u32 ViewCertificate();
    u32 Activate(EnBool) override;
    u32 HandleEvent(EnDeviceEventTag kind, ICryptDevice* device) override;
    virtual u32 GetBtnCfg(BlkBtnCfgTag* rows, u32* count);
    u32 RefreshButtons() override;
    virtual EnBool DeviceTreeIsEmpty();

    u32 ShowUrlSet();
    void SetSelectDevice();
    u32 OpenConfig();
    u32 SaveConfig();

    // Requests the window offers though its description has no buttons
    // for them (nothing connects them): each shows the blocker and asks
    // the task thread for the operation, on the selection of now.
    static void OnClickButtonVerifyUserPassword(GtkWidget*, gpointer self);
    static void OnClickButtonInitializeUsbKey(GtkWidget*, gpointer self);
    static void OnClickButtonDeleteCertificate(GtkWidget*, gpointer self);
    static void OnClickButtonUnlockUserPin(GtkWidget*, gpointer self);
    static void OnClickButtonChangeSoPin(GtkWidget*, gpointer self);
    // A tray icon's handlers: its menu's "show" item, the icon's
    // "activate", and its menu's "exit" item.  The window never creates
    // its tray icon, so nothing connects them.
    static void OnTrayViewIcon(GtkMenuItem*, gpointer self);
    static void OnTrayIconActivate(GtkStatusIcon*, gpointer self);
    static void OnTrayExitIcon(GtkMenuItem*, gpointer self);

private:
    void DoRefreshDeviceTree();
    void DoRefreshButtons();
    void DoActivate();
    // Shows the blocker and asks the task thread for request r on the
    // selection of now.
    void Request(TmRequest r);
    void TaskManager();
    u32 Serve(TmRequest r);
    bool OnTaskThread() const { return std::this_thread::get_id() == m_taskId; }
    bool AnyRequest() const;
    void WriteTrace();

    static void OnClickButtonChangeUserPassword(GtkWidget*, gpointer self);
    static void OnClickButtonViewUSBKeyInfo(GtkWidget*, gpointer self);
    static void OnClickButtonViewCertificate(GtkWidget*, gpointer self);
    static void OnClickButtonChangeLabel(GtkWidget*, gpointer self);
    static void OnClickButtonSetUrl(GtkWidget*, gpointer self);
    static void OnChangedTreeViewSelcet(GtkTreeSelection*, gpointer self);
    static void OnDblclkDevTree(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, gpointer self);
    static void OnExpandedRowSingal(GtkTreeView*, GtkTreeIter*, GtkTreePath*, gpointer self);

    CTreeView m_tree;
    CTrayIcon m_tray;  // never created: the tool has no tray icon
    CWindow m_blocker;
    IDeviceManager* m_pDeviceManager = nullptr;
    CertInfoDlg* m_pCertDlg = nullptr;
    CDevStatusInfoDlg* m_pStatusDlg = nullptr;
    UrlTipsDlg* m_pUrlDlg = nullptr;
    MsgDlg* m_pMsgDlg = nullptr;
    BlkBtnCfgTag m_buttons[10] = {};
    u32 m_u4ButtonCount = 0;
    std::atomic<u32> m_u4TreeRefresh{1};
    std::atomic<u32> m_u4ButtonsRefresh{1};
    std::atomic<u32> m_requests[kReqCount] = {};
    std::atomic<u32> m_u4Stop{0};
    std::thread m_task;
    std::thread::id m_taskId;
    // The selection the task thread acts on, captured at the button press.
    std::mutex m_taskLock;
    ICryptDevice* m_pTaskDevice = nullptr;
    ICert* m_pTaskCert = nullptr;
    ICryptDevice* m_pSelectDevice = nullptr;
    // The web-page settings: read by the monitor thread, written by the GTK
    // thread.
    std::mutex m_webLock;
    TmWebSettings m_web;
    std::atomic<u32> m_u4CloseReminder{0};
    std::atomic<u32> m_u4NotInitialisedMessage{0};  // a request found the token unformatted
    u32 m_u4Language = 0;
    bool m_bUiLangSet = false;
    std::string m_tracePath;
    std::string m_lastTrace;
    u32 m_u4Rebuilds = 0;

    static std::atomic<int> m_bIsActivate;
};

// The factory's maker of the main window (installed by main).
IMainToolManager* CreateMainToolManagerStd(IConfig* config);

}  // namespace quorvex
