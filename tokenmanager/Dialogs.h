// The tool's secondary windows, each made once by the main window and shown
// modally when needed; closing one only hides it.
//   CertInfoDlg        one certificate (description 3)
//   CDevStatusInfoDlg  system and token information (description 1)
//   UrlTipsDlg         the web-page settings (description 5)
//   MsgDlg             a message: the reminder to close the browser, or that
//                      a token is not initialised (description 6)
// The first two follow device events; their handlers run on the monitor
// thread and only ask for the hide, which the window's timer carries out on
// the GTK thread.
#pragma once
#include <atomic>
#include <string>

#include "crypto/QvCert.h"
#include "tokenmanager/MainToolManager.h"
#include "tokenmanager/Window.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace quorvex {

constexpr const char* kFontFamily = "Sans";
// The messages MsgDlg shows (configuration texts).
constexpr u32 kCfgCloseBrowser = CFG_TEXT_CLOSE_BROWSER;
constexpr u32 kCfgNotInitialized = CFG_TEXT_DEVICE_NOT_INITIALIZED;

// A window that is also a device-event handler of the model.
class CDialogBase : public CWindow, public CMainToolManager {
public:
    CDialogBase(IConfig* config, int index, GtkWindow* parent) : CWindow(index, parent), CMainToolManager(config) {}
    int DoDelete() override;
    int DoTimer() override;
    // The text of a configuration record ("" when missing).
    std::string Text(u32 id);

protected:
    // Hides the window and forgets what it showed (GTK thread).
    virtual void Forget() { SetWindowShow(0); }
    std::atomic<u32> m_hideRequested{0};
};

class CertInfoDlg : public CDialogBase {
public:
    CertInfoDlg(IConfig* config, GtkWindow* parent);
    ~CertInfoDlg() override;
    void RsetCert(ICert* cert);
    int Create(int index, GtkWindow* parent) override;
    int OnInit() override;
    u32 HandleEvent(EnDeviceEventTag kind, ICryptDevice* device) override;

    // The texts shown, for the tests.
    const std::string& SubjectCn() const { return m_subjectCn; }
    const std::string& IssuerCn() const { return m_issuerCn; }
    std::string ValidityText() const;

protected:
    void Forget() override;

private:
    void GetCertInfo(const BlkCertInfoTag& info);
    void RenewUI();
    void RefreshText();
    void SetTableRowData(const char* key, const char* value);
    static void OnChangedTreeViewSelcet(GtkTreeSelection*, gpointer self);

    ICert* m_pCert = nullptr;
    CTreeView m_table;
    std::string m_subjectDn, m_issuerDn, m_subjectCn, m_issuerCn;
    char m_from[50] = {};
    char m_to[50] = {};
    int m_daysLeft = 0;
};

class CDevStatusInfoDlg : public CDialogBase {
public:
    CDevStatusInfoDlg(IConfig* config, GtkWindow* parent);
    ~CDevStatusInfoDlg() override;
    void ResetDevice(ICryptDevice* device);
    int Create(int index, GtkWindow* parent) override;
    int OnInit() override;
    u32 HandleEvent(EnDeviceEventTag kind, ICryptDevice* device) override;

protected:
    void Forget() override;

private:
    void RenewUI();
    void Row(const char* captionId, u32 caption, const char* valueId, const std::string& value);

    ICryptDevice* m_pDevice = nullptr;
    std::atomic<u32> m_u4ShownId{0};
    std::string m_osVersion;
};

class UrlTipsDlg : public CDialogBase {
public:
    UrlTipsDlg(IConfig* config, GtkWindow* parent);
    int Create(int index, GtkWindow* parent) override;
    void SetContent(EnBool openOnInsert, EnBool closeReminder, const std::string& url);
    u32 HandleEvent(EnDeviceEventTag kind, ICryptDevice* device) override;

    // 1 after OK until the main window takes the values.
    u32 m_u4Confirmed = 0;
    std::string m_url;
    u32 m_u4OpenOnInsert = 0;
    u32 m_u4CloseReminder = 0;

protected:
    void Forget() override;

private:
    static void OnClickButtonOK(GtkWidget*, gpointer self);
    static void OnClickButtonCancel(GtkWidget*, gpointer self);
    GtkWidget* m_pEntry = nullptr;
    GtkWidget* m_pOpen = nullptr;
    GtkWidget* m_pClose = nullptr;
};

class MsgDlg : public CDialogBase {
public:
    MsgDlg(IConfig* config, GtkWindow* parent);
    int Create(int index, GtkWindow* parent) override;
    // The message it shows next: a configuration text.
    void SetMessage(u32 record);
    u32 HandleEvent(EnDeviceEventTag kind, ICryptDevice* device) override;

private:
    static void OnClickButtonOK(GtkWidget*, gpointer self);
};

}  // namespace quorvex
