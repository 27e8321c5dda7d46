/*
 * Drives a token manager window whose widgets are changed on the GTK timer while slower token work
 * runs on a separate thread. Refresh calls, device events and activation only set flags, which
 * DoTimer later turns into tree rebuilds, button states and messages. A click on a long operation
 * goes through Request, which captures the selection and raises a flag that TaskManager polls and
 * hands to Serve. Tree rows hold ids and indexes, not pointers, so each selection lookup maps them
 * back to the shared model under ModelLock. OnInit must finish its setup before the task thread
 * starts, and DoDestroy joins that thread before it finalises the library.
 */
#include "tokenmanager/MainWindow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/QvErrors.h"
#include "common/QvSettings.h"
#include "slot/QvTokenFunList.h"
#include "tokenmanager/SlotLibBinding.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace quorvex {

namespace {

// The page opened on insertion until the user sets one.
constexpr char kDefaultWebPage[] = "https://quorv.example/";

// The button table and the widgets it maps to, in the same order.
const BlkBtnCfgTag kButtonTable[] = {
    {CFG_BUTTON_CHANGE_USER_PIN, kBtnNeedsSelection, ""},
    {CFG_BUTTON_DEVICE_INFO, kBtnNeedsSelection, ""},
    {CFG_BUTTON_CHANGE_LABEL, kBtnNeedsSelection, ""},
    {CFG_BUTTON_VIEW_CERT, kBtnNeedsCert, ""},
    {CFG_BUTTON_WEB_PAGE_SETTINGS, kBtnNeedsSelection, ""},
};
// Paired with kButtonTable by index: entry 3 is BUTTON_VIEW_CERTIFICATE and row 3 carries
// kBtnNeedsCert. A reordering must be made in both, since the assert below compares only the
// lengths.
const char* const pszBtnIds[] = {"BUTTON_CHANGE_USER_PASSWORD", "BUTTON_VIEW_USBKEY_INFO", "BUTTON_CHANGE_LABEL",
                                 "BUTTON_VIEW_CERTIFICATE", "BUTTON_SETURL"};
constexpr u32 kButtonRows = sizeof kButtonTable / sizeof kButtonTable[0];
static_assert(kButtonRows == sizeof pszBtnIds / sizeof pszBtnIds[0], "one widget per row");

// Row kinds kept in tree column 3. They decide how column 2 is read: an object id on a device row,
// an index into the token's certs on a certificate row.
constexpr u32 kRowDevice = 1;
constexpr u32 kRowCert = 2;

}  // namespace

// Raised by Activate and consumed by DoActivate on the next timer tick. It is static, so one flag
// serves the whole process, and OnInit clears it.
std::atomic<int> CMainToolManagerStd::m_bIsActivate{0};

IMainToolManager* CreateMainToolManagerStd(IConfig* config)
{
    auto* w = new CMainToolManagerStd(config, 0, nullptr);
    w->AddRef();  // the factory's own reference
    return w;
}

CMainToolManagerStd::CMainToolManagerStd(IConfig* config, int set, GtkWindow* parent)
    : CWindow(set, parent), CMainToolManager(config), m_blocker(4, nullptr)
{
    m_pDeviceManager = IManagerFactory::GetInstance()->GetSingletonDeviceManager(config);
    // Set before OpenConfig runs, so this address stays in force when the settings cannot be read.
    m_web.url = kDefaultWebPage;
    // An empty m_tracePath is what turns the trace off: DoTimer calls WriteTrace only when a path
    // was given.
    if (const char* trace = getenv("TOKENMANAGER_TRACE")) m_tracePath = trace;
}

CMainToolManagerStd::~CMainToolManagerStd()
{
    // Covers a window destroyed without DoDestroy. Destroying a std::thread that is still joinable
    // ends the program, so the thread is stopped and joined first; after DoDestroy it is no longer
    // joinable and this is skipped.
    if (m_task.joinable()) {
        m_u4Stop = 1;
        m_task.join();
    }
    for (CDialogBase* d : std::initializer_list<CDialogBase*>{m_pCertDlg, m_pStatusDlg, m_pUrlDlg, m_pMsgDlg})
        if (d) d->Release();
    // The last captured selection is still referenced here, because Request gives back the
    // previous pair only when it captures a new one.
    if (m_pTaskDevice) m_pTaskDevice->Release();
    if (m_pTaskCert) m_pTaskCert->Release();
    if (m_pSelectDevice) m_pSelectDevice->Release();
    if (m_pDeviceManager) m_pDeviceManager->Release();
}

// On entry count is the capacity of rows, on success it is the number of rows written. A capacity
// of 10 comes back as 5, while a capacity of 4 returns QV_ERR_BUFFER_TOO_SMALL and leaves both
// arguments as they were.
u32 CMainToolManagerStd::GetBtnCfg(BlkBtnCfgTag* rows, u32* count)
{
    if (!rows || !count) return QV_ERR_INVALID_PARAM;
    if (*count < kButtonRows) return QV_ERR_BUFFER_TOO_SMALL;
    memcpy(rows, kButtonTable, sizeof kButtonTable);
    *count = kButtonRows;
    return 0;
}

// Returns 1 once everything is up and 0 at the first step that fails. The order matters: widgets
// and dialogs exist before device events can arrive, and the task thread starts last.
int CMainToolManagerStd::OnInit()
{
    CWindow::OnInit();
    SetWindoIcon("res/ManagerTool.ico");
    char text[512] = {};
    m_pConfig->GetString(CFG_LOGO_FILE, text, sizeof text);
    SetImageFromFile("IMAGE_LOGO", (std::string("res/") + text).c_str());
    m_pConfig->GetString(kCfgManagerTitle, text, sizeof text);
    SetTitle(text);

    // The capacity of m_buttons goes in and the number of filled rows comes out; widgets beyond
    // that number are hidden.
    m_u4ButtonCount = 10;
    if (GetBtnCfg(m_buttons, &m_u4ButtonCount) != 0) return 0;
    for (u32 i = 0; i < kButtonRows; ++i) {
        if (i >= m_u4ButtonCount) {
            SetWidgetShow(pszBtnIds[i], 0);
            continue;
        }
        // The result of GetString is not checked, so the buffer is emptied first. Otherwise a call
        // that wrote nothing would give this button the caption of the one before.
        text[0] = 0;
        m_pConfig->GetString(m_buttons[i].captionId, text, sizeof text);
        SetButtonLabel(pszBtnIds[i], text);
        SetWidgetFont(pszBtnIds[i], "Sans Bold", 9, 1);
    }
    text[0] = 0;
    m_pConfig->GetString(CFG_MANAGER_FRAME_CAPTION, text, sizeof text);
    if (GtkWidget* frame = GetWidget("FRAM_LABEL")) {
        // The caption is escaped before it is set as markup, so an ampersand or angle bracket in
        // it is shown as text instead of breaking the parse. The returned string belongs to the
        // caller and is freed below.
        gchar* markup = g_markup_printf_escaped("<b>%s</b>", text);
        gtk_label_set_markup(GTK_LABEL(frame), markup);
        g_free(markup);
    }
    if (!m_tree.Create(GetBuilder(), "TREEVIEW_DEV_INFO")) return 0;
    SetWidgetFont("TREEVIEW_DEV_INFO", kFontFamily, 8, 0);

    m_pCertDlg = new CertInfoDlg(m_pConfig, Gtk());
    m_pStatusDlg = new CDevStatusInfoDlg(m_pConfig, Gtk());
    m_pUrlDlg = new UrlTipsDlg(m_pConfig, Gtk());
    m_pMsgDlg = new MsgDlg(m_pConfig, Gtk());
    // These references are the window's own and are given back in the destructor. They are taken
    // before the first Create, so a failure there still leaves all four counts balanced.
    for (CDialogBase* d : std::initializer_list<CDialogBase*>{m_pCertDlg, m_pStatusDlg, m_pUrlDlg, m_pMsgDlg})
        d->AddRef();
    if (!m_pCertDlg->Create(3, Gtk()) || !m_pStatusDlg->Create(1, Gtk()) || !m_pUrlDlg->Create(5, Gtk()) ||
        !m_pMsgDlg->Create(6, Gtk()))
        return 0;

    if (!m_pDeviceManager) return 0;
    // The handlers are registered before Init, because tokens already plugged in are reported from
    // there and would otherwise go unseen by the window and its dialogs.
    m_pDeviceManager->RegisterEventHandler(this);
    m_pDeviceManager->RegisterEventHandler(m_pCertDlg);
    m_pDeviceManager->RegisterEventHandler(m_pStatusDlg);
    // The settings are read before the library reports the first tokens,
    // so an insertion already present at start obeys them.
    OpenConfig();
    const std::string library = TmLibraryPath();
    if (m_pDeviceManager->Init(library.c_str()) != 0) return 0;
    m_u4Language = TmLanguage();

    // This only raises the refresh flags; the rows and button states appear when DoTimer next
    // runs.
    RefreshUI();
    SetEnvent("BUTTON_CHANGE_USER_PASSWORD", "clicked", G_CALLBACK(OnClickButtonChangeUserPassword), this);
    SetEnvent("BUTTON_VIEW_USBKEY_INFO", "clicked", G_CALLBACK(OnClickButtonViewUSBKeyInfo), this);
    SetEnvent("BUTTON_VIEW_CERTIFICATE", "clicked", G_CALLBACK(OnClickButtonViewCertificate), this);
    SetEnvent("BUTTON_CHANGE_LABEL", "clicked", G_CALLBACK(OnClickButtonChangeLabel), this);
    SetEnvent("BUTTON_SETURL", "clicked", G_CALLBACK(OnClickButtonSetUrl), this);
    m_tree.SetSelectedChangeEnvent(G_CALLBACK(OnChangedTreeViewSelcet), this);
    m_tree.SetEvent("row-activated", G_CALLBACK(OnDblclkDevTree), this);
    m_tree.SetEvent("row-expanded", G_CALLBACK(OnExpandedRowSingal), this);
    m_tree.SetEvent("row-collapsed", G_CALLBACK(OnExpandedRowSingal), this);

    m_bIsActivate = 0;
    if (!m_blocker.Create(4, Gtk())) return 0;
    m_task = std::thread([this] { TaskManager(); });
    // Clicks are handled on this same thread, so the id is stored before a click can raise a
    // request. OnTaskThread therefore answers correctly by the time the task thread serves one.
    m_taskId = m_task.get_id();
    return 1;
}

int CMainToolManagerStd::DoDelete()
{
    // While an operation runs, its dialog is up and the library is busy:
    // the window stays until it has ended.
    return AnyRequest() ? 1 : 0;
}

// The join can block the caller: TaskManager looks at m_u4Stop only between passes, so an
// operation already started runs to its end first.
int CMainToolManagerStd::DoDestroy()
{
    m_u4Stop = 1;
    // The task thread ends before the library it calls goes away.
    if (m_task.joinable()) m_task.join();
    if (m_pDeviceManager) {
        m_pDeviceManager->Final();
        m_pDeviceManager->UnregisterAllHandler();
    }
    TmReapChildren();
    return CWindow::DoDestroy();
}

// A flag stays set from the button press until its operation has returned, so this covers waiting
// and running requests alike. DoDelete and the hiding of the blocker both rely on that.
bool CMainToolManagerStd::AnyRequest() const
{
    for (const auto& r : m_requests)
        if (r.load()) return true;
    return false;
}

int CMainToolManagerStd::DoTimer()
{
    // The tree comes before the buttons because a rebuild raises m_u4ButtonsRefresh; in this order
    // both are brought up to date within one tick.
    DoRefreshDeviceTree();
    DoRefreshButtons();
    DoActivate();
    if (m_pUrlDlg && m_pUrlDlg->m_u4Confirmed == 1) {
        {
            // The lock lasts only for the copy. SaveConfig takes m_webLock itself, and a
            // std::mutex must not be locked twice by one thread, so this scope has to close before
            // that call.
            std::lock_guard<std::mutex> g(m_webLock);
            m_web.autoOpen = static_cast<i32>(m_pUrlDlg->m_u4OpenOnInsert);
            m_web.closeReminder = static_cast<i32>(m_pUrlDlg->m_u4CloseReminder);
            m_web.url = m_pUrlDlg->m_url;
        }
        SaveConfig();
        m_pUrlDlg->m_u4Confirmed = 0;
    }
    if (!AnyRequest()) m_blocker.SetWindowShow(0);
    // Reading and clearing in one step keeps a removal reported at this moment from being lost.
    // Two tokens pulled out before the same tick give one reminder.
    if (m_u4CloseReminder.exchange(0) && m_pMsgDlg) {
        m_pMsgDlg->SetMessage(kCfgCloseBrowser);
        m_pMsgDlg->DoModal(1);
    }
    if (m_u4NotInitialisedMessage.exchange(0) && m_pMsgDlg) {
        m_pMsgDlg->SetMessage(kCfgNotInitialized);
        m_pMsgDlg->DoModal(1);
    }
    TmReapChildren();
    // Written after the other steps, so the trace describes the window as this tick left it.
    if (!m_tracePath.empty()) WriteTrace();
    return 1;
}

void CMainToolManagerStd::DoActivate()
{
    if (m_bIsActivate.exchange(0)) SetWindowMaxSize();
}

// Touches no widget, so it may be called from a thread other than the GTK one. The argument is
// ignored.
u32 CMainToolManagerStd::Activate(EnBool)
{
    m_bIsActivate = 1;
    return 0;
}

u32 CMainToolManagerStd::RefreshUI()
{
    CMainToolManager::RefreshUI();
    RefreshDeviceTree();
    return RefreshButtons();
}

u32 CMainToolManagerStd::RefreshDeviceTree()
{
    m_u4TreeRefresh = 1;
    return 0;
}

u32 CMainToolManagerStd::RefreshButtons()
{
    m_u4ButtonsRefresh = 1;
    return 0;
}

// Answers from the model, not from the rows on screen, so it can differ from the visible tree
// until the next rebuild.
EnBool CMainToolManagerStd::DeviceTreeIsEmpty()
{
    ModelLock lock(this);
    return m_i4Count == 0 ? 1 : 0;
}

void CMainToolManagerStd::DoRefreshDeviceTree()
{
    // The flag is cleared before the work starts, so a change reported during the rebuild raises
    // it again and leads to another rebuild on the next tick.
    if (!m_u4TreeRefresh.exchange(0)) return;
    ++m_u4Rebuilds;
    // Both are read before the rows are deleted, as the lookups start from the selected row. The
    // Ref objects keep the certificate and token alive until the selection has been restored.
    Ref<ICert> cert(GetSelectedCert());
    Ref<ICryptDevice> device(GetSelectedDevice());
    u32 rows = 0;
    {
        // Held from the first row to the restored selection, so the records cannot change halfway.
        // SetSelectedCert takes ModelLock again inside this scope, so the lock has to allow
        // nesting on one thread.
        ModelLock lock(this);
        m_tree.DeleteAllItems();
        for (DeviceRecord& r : m_records) {
            if (!r.device) continue;
            std::string text = r.label;
            // A token that has not been read, or has no label, is shown with the configured "not
            // initialised" text. GetSelectedDevice allows for this when it compares the row text
            // with the label.
            if (!r.refreshed || text.empty()) {
                char none[256] = {};
                m_pConfig->GetString(kCfgNotInitialized, none, sizeof none);
                text = none;
            }
            GtkTreeIter parent;
            if (!m_tree.InsertItem(nullptr, &parent, "res/DEV.ico", text.c_str(), r.device->GetObjedtId(),
                                   kRowDevice))
                continue;
            ++rows;
            for (u32 i = 0; i < r.certs.size(); ++i) {
                const CertEntry& e = r.certs[i];
                if (!e.cert || e.hidden) continue;
                GtkTreeIter child;
                // The stored number is the position in r.certs, not the position among the visible
                // rows. With three certificates of which the second is hidden, the two rows carry
                // 0 and 2.
                m_tree.InsertItem(&parent, &child, "res/CERT.ico", e.name.c_str(), i, kRowCert);
            }
        }
        // The token row is selected first and the certificate second, so a certificate that still
        // exists wins and one that has gone leaves its token selected. A device kept in
        // m_pSelectDevice takes precedence over the earlier selection, is used for one rebuild and
        // is then released.
        SetSelectedDevice(m_pSelectDevice ? m_pSelectDevice : device.get());
        SetSelectedCert(cert.get());
        if (m_pSelectDevice) m_pSelectDevice->Release();
        m_pSelectDevice = nullptr;
        SetScrolledBarShow("SCROLLED_WINDOW", rows > 0 ? 1 : 0);
    }
    m_u4ButtonsRefresh = 1;
}

// Rules are bits that can be combined. With a token row selected there is a device but no
// certificate, so the row with kBtnNeedsCert is disabled and the four with kBtnNeedsSelection are
// enabled. With a certificate row selected, GetSelectedDevice also finds the token above it, and
// all five are enabled.
void CMainToolManagerStd::DoRefreshButtons()
{
    if (!m_u4ButtonsRefresh.exchange(0)) return;
    Ref<ICryptDevice> device(GetSelectedDevice());
    Ref<ICert> cert(GetSelectedCert());
    for (u32 i = 0; i < kButtonRows; ++i) {
        if (i >= m_u4ButtonCount) {
            SetWidgetShow(pszBtnIds[i], 0);
            continue;
        }
        const u32 rules = m_buttons[i].rules;
        EnBool enable = 1;
        if ((rules & kBtnNeedsSelection) && !device && !cert) enable = 0;
        if ((rules & kBtnNeedsCert) && !cert) enable = 0;
        if (rules & kBtnNeedsFingerprint) {
            BlkTokenInfoTag info;
            memset(&info, 0, sizeof info);
            enable = device && device->GetTokenInfo(&info) == 0 && info.verifyMethod == kTokenVerifyFingerprint;
        }
        if (rules & kBtnAlwaysDisabled) enable = 0;
        SetWidgetEnable(pszBtnIds[i], enable);
    }
}

// Returns the selected token, or the token that owns the selected certificate, with a reference
// the caller must release; null when nothing matches.
ICryptDevice* CMainToolManagerStd::GetSelectedDevice()
{
    // The task thread must not touch GTK, and its operation has to stay on the token chosen at the
    // button press, so it gets the captured pair instead of the tree's selection.
    if (OnTaskThread()) {
        std::lock_guard<std::mutex> g(m_taskLock);
        if (m_pTaskDevice) m_pTaskDevice->AddRef();
        return m_pTaskDevice;
    }
    GtkTreeIter it;
    if (!m_tree.GetSelectedIter(&it)) return nullptr;
    char text[1024];
    u32 id = 0, type = 0;
    if (!m_tree.GetTextData(&it, 1, text, sizeof text) || !m_tree.GetIntegerData(&it, 2, &id) ||
        !m_tree.GetIntegerData(&it, 3, &type))
        return nullptr;
    // The rows may be older than the model, which the monitor thread can change between two ticks.
    // The row is therefore searched for again instead of being taken at its word.
    ModelLock lock(this);
    if (type == kRowDevice) {
        for (DeviceRecord& r : m_records) {
            // The text check applies only to a token shown under its own label. One that is unread
            // or has no label shows the "not initialised" text, which would not equal r.label, so
            // the id alone decides.
            if (r.device && r.device->GetObjedtId() == id && (r.label == text || !r.refreshed || r.label.empty())) {
                r.device->AddRef();
                return r.device;
            }
        }
    } else if (type == kRowCert) {
        GtkTreeIter parent;
        u32 parentId = 0;
        if (!m_tree.GetParentIter(&it, &parent) || !m_tree.GetIntegerData(&parent, 2, &parentId)) return nullptr;
        for (DeviceRecord& r : m_records) {
            // The index is checked against the present size before it is used, and the name must
            // still agree. If the list has changed since the rows were built, the lookup fails
            // instead of returning a different certificate.
            if (r.device && r.device->GetObjedtId() == parentId && id < r.certs.size() && r.certs[id].cert &&
                r.certs[id].name == text) {
                r.device->AddRef();
                return r.device;
            }
        }
    }
    return nullptr;
}

// Finds the certificate by the object id of the parent row and the index and name of its own. A
// selected token row gives null, and a found certificate carries a reference the caller must
// release.
ICert* CMainToolManagerStd::GetSelectedCert()
{
    if (OnTaskThread()) {
        std::lock_guard<std::mutex> g(m_taskLock);
        if (m_pTaskCert) m_pTaskCert->AddRef();
        return m_pTaskCert;
    }
    GtkTreeIter it, parent;
    char text[1024];
    u32 id = 0, type = 0, parentId = 0;
    if (!m_tree.GetSelectedIter(&it) || !m_tree.GetTextData(&it, 1, text, sizeof text) ||
        !m_tree.GetIntegerData(&it, 2, &id) || !m_tree.GetIntegerData(&it, 3, &type) || type != kRowCert ||
        !m_tree.GetParentIter(&it, &parent) || !m_tree.GetIntegerData(&parent, 2, &parentId))
        return nullptr;
    ModelLock lock(this);
    for (DeviceRecord& r : m_records) {
        if (r.device && r.device->GetObjedtId() == parentId && id < r.certs.size() && r.certs[id].cert &&
            r.certs[id].name == text) {
            r.certs[id].cert->AddRef();
            return r.certs[id].cert;
        }
    }
    return nullptr;
}

int CMainToolManagerStd::SetSelectedDevice(ICryptDevice* device)
{
    GtkTreeIter it;
    if (!m_tree.GetFirstIter(&it)) return 0;
    // With no device to restore, as on the first fill, the first token is selected so that the
    // buttons have something to act on.
    if (!device) return m_tree.SetSelectedItem(&it);
    const u32 want = device->GetObjedtId();
    do {
        u32 id = 0;
        if (m_tree.GetIntegerData(&it, 2, &id) && id == want) return m_tree.SetSelectedItem(&it);
    } while (m_tree.GetNextIter(&it));
    return 0;
}

int CMainToolManagerStd::SetSelectedCert(ICert* cert)
{
    if (!cert) return 0;
    GtkTreeIter dev;
    if (!m_tree.GetFirstIter(&dev)) return 0;
    ModelLock lock(this);
    do {
        u32 id = 0;
        // In a do-while loop, continue goes to the condition, so GetNextIter still moves on and an
        // unreadable row cannot trap the loop.
        if (!m_tree.GetIntegerData(&dev, 2, &id)) continue;
        for (DeviceRecord& r : m_records) {
            if (!r.device || r.device->GetObjedtId() != id) continue;
            GtkTreeIter child;
            if (!m_tree.GetChildernIter(&dev, &child)) break;
            do {
                u32 index = 0;
                if (!m_tree.GetIntegerData(&child, 2, &index) || index >= r.certs.size()) continue;
                ICert* c = r.certs[index].cert;
                // Container handle and key spec identify the certificate, not its pointer or
                // index. It is found again even when the model has been read anew and holds it as
                // another object at another position.
                if (c && c->GetCntHandle() == cert->GetCntHandle() && c->GetKeySpec() == cert->GetKeySpec())
                    return m_tree.SetSelectedItem(&child);
            } while (m_tree.GetNextIter(&child));
        }
    } while (m_tree.GetNextIter(&dev));
    return 0;
}

u32 CMainToolManagerStd::ViewCertificate()
{
    Ref<ICert> cert(GetSelectedCert());
    if (!cert) return SLOT_ERR_MISSING;
    m_pCertDlg->RsetCert(cert.get());
    m_pCertDlg->DoModal(1);
    return 0;
}

// Also works from a certificate row, since GetSelectedDevice then returns the token above it. With
// no token the dialog is not opened.
u32 CMainToolManagerStd::ViewSystemAndDeviceInfo()
{
    Ref<ICryptDevice> device(GetSelectedDevice());
    if (!device) return QV_ERR_NO_TOKEN;
    m_pStatusDlg->ResetDevice(device.get());
    m_pStatusDlg->DoModal(1);
    return 0;
}

// The settings are copied so that m_webLock is free while the dialog is up; HandleEvent needs it
// on the monitor thread. The user's choice is not returned here: DoTimer picks it up once
// m_u4Confirmed is 1.
u32 CMainToolManagerStd::ShowUrlSet()
{
    TmWebSettings web;
    {
        std::lock_guard<std::mutex> g(m_webLock);
        web = m_web;
    }
    m_pUrlDlg->SetContent(web.autoOpen == 1, web.closeReminder == 1, web.url);
    m_pUrlDlg->DoModal(1);
    return 0;
}

// Keeps the reference that GetSelectedDevice returns. The next rebuild selects this token and
// gives the reference back.
void CMainToolManagerStd::SetSelectDevice()
{
    if (m_pSelectDevice) m_pSelectDevice->Release();
    m_pSelectDevice = GetSelectedDevice();
}

// Reads into a copy without holding the lock and publishes it only on success, so a failed read
// leaves the current settings untouched.
u32 CMainToolManagerStd::OpenConfig()
{
    TmWebSettings web;
    {
        std::lock_guard<std::mutex> g(m_webLock);
        web = m_web;
    }
    const u32 rc = TmReadWebSettings(TmSettingsFile(), &web);
    if (rc == 0) {
        std::lock_guard<std::mutex> g(m_webLock);
        m_web = web;
    }
    return rc;
}

u32 CMainToolManagerStd::SaveConfig()
{
    TmWebSettings web;
    {
        std::lock_guard<std::mutex> g(m_webLock);
        web = m_web;
    }
    return TmWriteWebSettings(TmSettingsFile(), web);
}

// Runs on the monitor thread, after which the timer does the visible part. The model is updated
// before the web settings are acted on.
u32 CMainToolManagerStd::HandleEvent(EnDeviceEventTag kind, ICryptDevice* device)
{
    if (!device) return 0;
    device->AddRef();  // kept past the model's handler, which gives back the event's
    CMainToolManager::HandleEvent(kind, device);
    device->Release();
    TmWebSettings web;
    {
        std::lock_guard<std::mutex> g(m_webLock);
        web = m_web;
    }
    // Starting the browser involves no widget of this window, so it is done here at once. The
    // close reminder below needs a dialog and is therefore only flagged for DoTimer.
    if (kind == kEventInserted && web.autoOpen == 1) TmStartBrowser(TmBrowserPath(), web.url);
    if (kind == kEventRemoved && web.closeReminder == 1) m_u4CloseReminder = 1;
    return 0;
}

void CMainToolManagerStd::Request(TmRequest r)
{
    // Shown first, so the user cannot press another button or change the selection while this
    // request is prepared and carried out. DoTimer hides it again when no request is left.
    m_blocker.DoModal(1);
    {
        std::lock_guard<std::mutex> g(m_taskLock);
        if (m_pTaskDevice) m_pTaskDevice->Release();
        if (m_pTaskCert) m_pTaskCert->Release();
        // These calls must come from the GTK thread. There they read the tree; on the task thread
        // they would lock m_taskLock, which is already held here.
        m_pTaskDevice = GetSelectedDevice();
        m_pTaskCert = GetSelectedCert();
    }
    // Raised last: the task thread may act on the flag at once and must then find the new
    // selection in place.
    m_requests[r] = 1;
}

// Called on the task thread, so any selection lookup made by these operations gets the pair
// captured by Request.
u32 CMainToolManagerStd::Serve(TmRequest r)
{
    switch (r) {
    case kReqVerifyUserPin: return VerifyUserPin();
    case kReqChangeUserPin: return ChangeUserPin();
    case kReqChangeLabel: return ChangeDeviceLabel();
    case kReqFormat: return FormatDevice();
    case kReqDeleteCert: return DeleteCert();
    case kReqUnlockUserPin: return UnlockUserPin();
    case kReqChangeSoPin: return ChangeSoPin();
    default: return QV_ERR_INVALID_PARAM;
    }
}

void CMainToolManagerStd::TaskManager()
{
    while (!m_u4Stop) {
        // Flags are served in enum order, not in the order they were raised: with kReqChangeLabel
        // and kReqChangeUserPin both set at the start of a pass, the PIN change runs first.
        for (u32 i = 0; i < kReqCount; ++i) {
            if (!m_requests[i]) continue;
            // Only this thread uses m_bUiLangSet, so it needs no atomic. Up to six tries are made
            // ahead of the first request, ending at the first that returns 0.
            if (!m_bUiLangSet) {
                // The dialogs speak the tool's language; the first call
                // starts tokenui, which the library waits for a while.
                for (int tries = 0; tries < 6; ++tries)
                    if (m_pDeviceManager->SetUiLangId(m_u4Language) == 0) break;
                m_bUiLangSet = true;
            }
            // The device object has told the user; the log keeps the result.
            const u32 rc = Serve(static_cast<TmRequest>(i));
            printf("CMainToolManagerStd::TaskManager request %u: 0x%08x\n", i, rc);
            fflush(stdout);
            // Cleared only after Serve has returned. Clearing it earlier would let the timer hide
            // the blocker and let the window close in the middle of an operation.
            m_requests[i] = 0;
            // Nothing on an unformatted token can run, and no dialog has
            // said so: the window tells the user.
            if (rc == SLOT_ERR_NOT_FORMATTED) m_u4NotInitialisedMessage = 1;
        }
        // Pauses for one millisecond between passes, so waiting for a flag does not keep a
        // processor busy.
        usleep(1000);
    }
}

// ---- signal handlers ------------------------------------------------------------

void CMainToolManagerStd::OnClickButtonChangeUserPassword(GtkWidget*, gpointer self)
{
    // Operations that change the token go through Request to the task thread, so the GTK loop
    // keeps running. The handlers that only show a dialog call their method directly.
    static_cast<CMainToolManagerStd*>(self)->Request(kReqChangeUserPin);
}

void CMainToolManagerStd::OnClickButtonViewUSBKeyInfo(GtkWidget*, gpointer self)
{
    static_cast<CMainToolManagerStd*>(self)->ViewSystemAndDeviceInfo();
}

void CMainToolManagerStd::OnClickButtonViewCertificate(GtkWidget*, gpointer self)
{
    static_cast<CMainToolManagerStd*>(self)->ViewCertificate();
}

void CMainToolManagerStd::OnClickButtonChangeLabel(GtkWidget*, gpointer self)
{
    static_cast<CMainToolManagerStd*>(self)->Request(kReqChangeLabel);
}

void CMainToolManagerStd::OnClickButtonSetUrl(GtkWidget*, gpointer self)
{
    static_cast<CMainToolManagerStd*>(self)->ShowUrlSet();
}

void CMainToolManagerStd::OnClickButtonVerifyUserPassword(GtkWidget*, gpointer self)
{
    static_cast<CMainToolManagerStd*>(self)->Request(kReqVerifyUserPin);
}

void CMainToolManagerStd::OnClickButtonInitializeUsbKey(GtkWidget*, gpointer self)
{
    static_cast<CMainToolManagerStd*>(self)->Request(kReqFormat);
}

void CMainToolManagerStd::OnClickButtonDeleteCertificate(GtkWidget*, gpointer self)
{
    // The certificate's row goes: its token's row is selected after the
    // rebuild.
    auto* w = static_cast<CMainToolManagerStd*>(self);
    w->SetSelectDevice();
    w->Request(kReqDeleteCert);
}

void CMainToolManagerStd::OnClickButtonUnlockUserPin(GtkWidget*, gpointer self)
{
    static_cast<CMainToolManagerStd*>(self)->Request(kReqUnlockUserPin);
}

void CMainToolManagerStd::OnClickButtonChangeSoPin(GtkWidget*, gpointer self)
{
    static_cast<CMainToolManagerStd*>(self)->Request(kReqChangeSoPin);
}

void CMainToolManagerStd::OnTrayViewIcon(GtkMenuItem*, gpointer self)
{
    static_cast<CMainToolManagerStd*>(self)->SetWindowShow(1);
}

void CMainToolManagerStd::OnTrayIconActivate(GtkStatusIcon*, gpointer self)
{
    static_cast<CMainToolManagerStd*>(self)->SetWindowShow(1);
}

void CMainToolManagerStd::OnTrayExitIcon(GtkMenuItem*, gpointer self)
{
    static_cast<CMainToolManagerStd*>(self)->DoDestroy();
}

// GTK can send this signal while a rebuild is deleting rows. Raising a flag puts the lookup off
// until the tree is complete again.
void CMainToolManagerStd::OnChangedTreeViewSelcet(GtkTreeSelection*, gpointer self)
{
    static_cast<CMainToolManagerStd*>(self)->RefreshButtons();
}

void CMainToolManagerStd::OnDblclkDevTree(GtkTreeView* view, GtkTreePath*, GtkTreeViewColumn*, gpointer self)
{
    // If a token without certificates counts as a leaf, ViewCertificate finds no certificate
    // selected and opens nothing.
    if (CTreeView::SelectedRowIsLeaf(view))
        static_cast<CMainToolManagerStd*>(self)->ViewCertificate();
    else
        CTreeView::ExpandOrCollapseSelectedRow(view);
}

void CMainToolManagerStd::OnExpandedRowSingal(GtkTreeView* view, GtkTreeIter*, GtkTreePath* path, gpointer)
{
    // Moves the selection to the token that was opened or closed, which in turn refreshes the
    // buttons. One handler can serve both signals because they pass the same arguments.
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(view), path);
}

// ---- the trace a test reads -------------------------------------------------------

void CMainToolManagerStd::WriteTrace()
{
    // What a user sees, as text: the rows with the points where they sit
    // and the buttons with their state, relative to the window.
    GtkWidget* top = WindowWidget();
    // Without a mapped window the widgets have no useful positions, so nothing is written.
    if (!top || !gtk_widget_get_mapped(top)) return;
    std::string out;
    GtkTreeView* view = m_tree.View();
    GtkTreeIter dev;
    auto row = [&](GtkTreeIter* it, u32 depth) {
        char text[1024] = {};
        m_tree.GetTextData(it, 1, text, sizeof text);
        GtkTreePath* path = gtk_tree_model_get_path(m_tree.Model(), it);
        GdkRectangle cell{};
        gtk_tree_view_get_cell_area(view, path, gtk_tree_view_get_column(view, 0), &cell);
        gtk_tree_path_free(path);
        gint wx = 0, wy = 0, tx = 0, ty = 0;
        // The cell's centre is converted in two steps, from the tree's scrolled area to the tree
        // widget and then to the window. A cell at x 20 with width 100 starts from 70.
        gtk_tree_view_convert_bin_window_to_widget_coords(view, cell.x + cell.width / 2, cell.y + cell.height / 2,
                                                          &wx, &wy);
        gtk_widget_translate_coordinates(GTK_WIDGET(view), top, wx, wy, &tx, &ty);
        GtkTreeSelection* sel = gtk_tree_view_get_selection(view);
        out += (depth ? "cert " : "device ") + std::to_string(tx) + " " + std::to_string(ty) + " " +
               (gtk_tree_selection_iter_is_selected(sel, it) ? "selected " : "- ") + text + "\n";
    };
    if (m_tree.GetFirstIter(&dev)) {
        do {
            row(&dev, 0);
            GtkTreeIter child;
            if (m_tree.GetChildernIter(&dev, &child)) {
                do row(&child, 1);
                while (m_tree.GetNextIter(&child));
            }
        } while (m_tree.GetNextIter(&dev));
    }
    if (GtkWidget* sw = GetWidget("SCROLLED_WINDOW")) {
        GtkPolicyType h, v;
        gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(sw), &h, &v);
        // Reports "never" only when both directions are off; one active direction is enough for
        // "auto".
        out += std::string("scrollbars ") + (h == GTK_POLICY_NEVER && v == GTK_POLICY_NEVER ? "never" : "auto") + "\n";
    }
    for (const char* id : pszBtnIds) {
        GtkWidget* b = GetWidget(id);
        if (!b) continue;
        GtkAllocation a;
        gtk_widget_get_allocation(b, &a);
        gint tx = 0, ty = 0;
        gtk_widget_translate_coordinates(b, top, a.width / 2, a.height / 2, &tx, &ty);
        out += std::string("button ") + id + " " + std::to_string(tx) + " " + std::to_string(ty) + " " +
               (gtk_widget_is_sensitive(b) ? "enabled" : "disabled") + " " +
               gtk_button_get_label(GTK_BUTTON(b)) + "\n";
    }
    // The secondary windows: shown or not, and the texts they show.
    auto label = [](CWindow* w, const char* id) {
        GtkWidget* l = w->GetWidget(id);
        // A missing widget, or one that is not a label, gives an empty text, so the number of
        // tab-separated fields stays the same.
        return std::string(l && GTK_IS_LABEL(l) ? gtk_label_get_text(GTK_LABEL(l)) : "");
    };
    auto shown = [](CWindow* w) { return w && w->WindowWidget() && gtk_widget_get_visible(w->WindowWidget()); };
    if (shown(m_pCertDlg))
        out += "certwindow " + label(m_pCertDlg, "SUBJECT_LABEL_TEXT") + "\t" + label(m_pCertDlg, "ISSURE_LABEL_TEXT") +
               "\t" + label(m_pCertDlg, "VALIDITY_LABEL_TEXT") + "\n";
    if (shown(m_pStatusDlg)) {
        out += "statuswindow";
        for (const char* id : {"SYS_VERSION_TEXT", "MANAGER_TOOL_VERSION_TEXT", "USBKEY_STATUS_TEXT",
                               "USBKEY_MODEL_NUM_TEXT", "USBKEY_SERIAL_NUM_TEXT", "PIN_REMAINDER_TEXT"})
            out += "\t" + label(m_pStatusDlg, id);
        out += "\n";
    }
    if (shown(m_pUrlDlg)) out += "urlwindow\n";
    if (shown(m_pMsgDlg)) out += "msgwindow " + label(m_pMsgDlg, "LABEL_TIPS") + "\n";
    // The counter makes a rebuild visible even when it produced the same rows, since the changed
    // number makes the text differ from m_lastTrace.
    out += "rebuilds " + std::to_string(m_u4Rebuilds) + "\n";
    out += "blocker " + std::string(m_blocker.WindowWidget() && gtk_widget_get_visible(m_blocker.WindowWidget())
                                        ? "shown" : "hidden") + "\n";
    out += "end\n";
    // The timer comes here on every tick, so an unchanged state is not written again.
    if (out == m_lastTrace) return;
    m_lastTrace = out;
    // The text goes to a side file that is then renamed over the real one. A reader sees the
    // earlier trace or the complete new one, not a half-written file.
    const std::string tmp = m_tracePath + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A short write counts as a failure, in which case the rename is skipped and the previous
    // trace stays in place.
    const bool ok = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    close(fd);
    if (ok) rename(tmp.c_str(), m_tracePath.c_str());
}

}  // namespace quorvex
