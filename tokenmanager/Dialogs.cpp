/*
 * Fills and drives the secondary windows: certificate details, system and token information,
 * web-page settings and a plain message. The caller hands over the certificate or token first,
 * because OnInit reads it; Create does the widget setup once and returns early on later calls.
 * HandleEvent gives up the event's device reference and, in three of the dialogs, may raise a
 * shared atomic flag. DoTimer consumes that flag and calls Forget, which hides the window and
 * drops state, as closing it does. The web-page settings go back to the caller through public
 * fields, valid once OK has been pressed.
 */
#include "tokenmanager/Dialogs.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/QvErrors.h"
#include "tokenmanager/Cert.h"
#include "tokenmanager/ManagerSystem.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace quorvex {

namespace {

// Capacity of the buffer for the encoded certificate. OnInit gives up on a certificate longer than
// these 10240 bytes.
constexpr u32 kCertMax = 10240;

}  // namespace

// ---- CDialogBase --------------------------------------------------------------

int CDialogBase::DoDelete()
{
    // Closing takes the same path as a removed token. The dialog object remains and can be filled
    // and shown again.
    Forget();
    return 1;
}

int CDialogBase::DoTimer()
{
    // The exchange reads and clears the flag in one step, so a request raised between a separate
    // test and reset cannot be lost. Several requests before one tick lead to a single Forget.
    if (m_hideRequested.exchange(0)) Forget();
    return 1;
}

std::string CDialogBase::Text(u32 id)
{
    // The zeroed buffer is a terminated string from the start. A null configuration or a nonzero
    // result gives "", so callers can pass the answer straight to a widget.
    char text[512] = {};
    if (!m_pConfig || m_pConfig->GetString(id, text, sizeof text) != 0) return "";
    return text;
}

// ---- CertInfoDlg --------------------------------------------------------------

CertInfoDlg::CertInfoDlg(IConfig* config, GtkWindow* parent) : CDialogBase(config, 3, parent) {}

CertInfoDlg::~CertInfoDlg()
{
    if (m_pCert) m_pCert->Release();
}

// Takes the new reference before dropping the old one, so passing the certificate already held
// cannot free it in between. Null just empties the dialog. The shown texts follow only at the next
// OnInit.
void CertInfoDlg::RsetCert(ICert* cert)
{
    if (cert) cert->AddRef();
    if (m_pCert) m_pCert->Release();
    m_pCert = cert;
}

int CertInfoDlg::Create(int index, GtkWindow* parent)
{
    // Running the setup twice would connect the selection handler a second time, so an existing
    // window is reported as success.
    if (IsCreated()) return 1;
    const int rc = CWindow::Create(index, parent);
    if (!rc) return 0;
    SetTitle("CERT");
    for (const char* id : {"TABLE_LABEL_COMMON", "TABLE_LABEL_DETAIL", "SUBJECT_LABEL", "ISSURE_LABEL",
                           "VALIDITY_LABEL", "SUBJECT_LABEL_TEXT", "ISSURE_LABEL_TEXT", "VALIDITY_LABEL_TEXT",
                           "FRAM_TREE_VIEW_LABEL", "FRAM_TEXT_VIEW_LABEL"})
        SetWidgetFont(id, kFontFamily, 9, 0);
    SetWidgetFont("TREE_VIEW_CERT_INFO", kFontFamily, 8, 0);
    SetWidgetFont("TEXT_VIEW_TEXT", kFontFamily, 8, 0);
    // The captions speak the tool's language, as the other windows do.
    SetFrameLabel("frame2", Text(CFG_CERT_CAPTION_INFO).c_str());
    // Pairs each label with its configuration text. CFG_CERT_CAPTION_DETAILS serves two labels, so
    // a change to that record shows in both places.
    for (const auto& c : {std::make_pair("SUBJECT_LABEL", CFG_CERT_CAPTION_ISSUED_TO),
                          std::make_pair("ISSURE_LABEL", CFG_CERT_CAPTION_ISSUED_BY),
                          std::make_pair("VALIDITY_LABEL", CFG_CERT_CAPTION_VALIDITY),
                          std::make_pair("TABLE_LABEL_COMMON", CFG_CERT_CAPTION_GENERAL),
                          std::make_pair("TABLE_LABEL_DETAIL", CFG_CERT_CAPTION_DETAILS),
                          std::make_pair("FRAM_TREE_VIEW_LABEL", CFG_CERT_CAPTION_ATTRIBUTES),
                          std::make_pair("FRAM_TEXT_VIEW_LABEL", CFG_CERT_CAPTION_DETAILS)})
        SetLabelText(c.first, Text(c.second).c_str());
    SetImageFromFile("CERT_LOGO", ("res/" + Text(CFG_LOGO_FILE)).c_str());
    // The table has to exist before the selection handler can be attached to it; without it the
    // whole Create fails.
    if (!m_table.CreatKVTable(GetBuilder(), "TREE_VIEW_CERT_INFO")) return 0;
    m_table.SetSelectedChangeEnvent(G_CALLBACK(OnChangedTreeViewSelcet), this);
    return 1;
}

// Loads the held certificate afresh. The fields are cleared before anything can fail, so the
// accessors never return the names of an earlier certificate. Returns 0 when no certificate is
// held or it cannot be read or parsed.
int CertInfoDlg::OnInit()
{
    CWindow::OnInit();
    SetNoteBookPage("NOTE_BOOK", 0);
    m_subjectDn.clear();
    m_issuerDn.clear();
    m_subjectCn.clear();
    m_issuerCn.clear();
    // An empty first character marks a date as unknown; ValidityText tests for exactly that.
    m_from[0] = m_to[0] = 0;
    m_daysLeft = 0;
    if (!m_pCert) return 0;
    std::vector<u8> der(kCertMax);
    u32 length = kCertMax;
    // length goes in as the capacity and comes back as the certificate's size. The second test
    // keeps the parser from being given a size beyond the buffer.
    if (m_pCert->GetCertData(der.data(), &length) != 0 || length > kCertMax) return 0;
    BlkCertInfoTag info;
    memset(&info, 0, sizeof info);
    if (QvCertParse(der.data(), static_cast<int>(length), nullptr, 1, &info) != QV_OK) return 0;
    GetCertInfo(info);
    RenewUI();
    return 1;
}

// Fills subject, issuer and dates in that order and reports no result, so OnInit goes on to
// RenewUI with whatever was reached. If the issuer cannot be parsed, for example, the subject is
// shown while issuer and validity stay blank.
void CertInfoDlg::GetCertInfo(const BlkCertInfoTag& info)
{
    // Each step needs the one before; a failure leaves the rest empty.
    char dn[4096];
    u32 n = sizeof dn;
    if (QvCertParseDn(info.subject, static_cast<int>(info.subjectLen), dn, &n) != QV_OK) return;
    // strnlen bounds the copy by the buffer, even if the text in it has no terminator.
    m_subjectDn.assign(dn, strnlen(dn, sizeof dn));
    // The common names come from the attribute itself, never from the DN
    // text, where another attribute's value could hold "CN=".
    if (CertCommonName(info.subject, info.subjectLen, &m_subjectCn) != 0) return;
    // The first call may have changed n to the length of its result, so the full capacity is set
    // again.
    n = sizeof dn;
    if (QvCertParseDn(info.issuer, static_cast<int>(info.issuerLen), dn, &n) != QV_OK) return;
    m_issuerDn.assign(dn, strnlen(dn, sizeof dn));
    if (CertCommonName(info.issuer, info.issuerLen, &m_issuerCn) != 0) return;
    u32 fromSize = sizeof m_from, toSize = sizeof m_to;
    m_pCert->GetDateInfo(&m_daysLeft, m_from, &fromSize, m_to, &toSize);
}

// Cuts each date at offsets 0, 4 and 6, so "YYYYMMDD" becomes "YYYY/MM/DD". Two dates of 10
// characters and the dash make 21, well within the 64 bytes. If either date is unknown the whole
// text is empty.
std::string CertInfoDlg::ValidityText() const
{
    if (!m_from[0] || !m_to[0]) return "";
    char text[64];
    snprintf(text, sizeof text, "%.4s/%.2s/%.2s-%.4s/%.2s/%.2s", m_from, m_from + 4, m_from + 6, m_to, m_to + 4,
             m_to + 6);
    return text;
}

void CertInfoDlg::SetTableRowData(const char* key, const char* value)
{
    GtkTreeIter it;
    m_table.InsertItemKV(nullptr, &it, "res/DEV.ico", key, value);
}

// Writes the fields to both the table and the labels. The table is emptied first, or every showing
// would add four more rows. The row keys are compared literally in RefreshText, so a key renamed
// here must be renamed there too.
void CertInfoDlg::RenewUI()
{
    m_table.DeleteAllItems();
    const std::string validity = ValidityText();
    SetTableRowData("Version", "V3");
    SetTableRowData("Subject", m_subjectCn.c_str());
    SetTableRowData("Issure", m_issuerCn.c_str());
    SetTableRowData("Validity", validity.c_str());
    SetLabelText("SUBJECT_LABEL_TEXT", m_subjectCn.c_str());
    SetLabelText("ISSURE_LABEL_TEXT", m_issuerCn.c_str());
    SetLabelText("VALIDITY_LABEL_TEXT", validity.c_str());
    // Cleared last, so that text written by a selection change while the rows were replaced does
    // not remain.
    SetTextData("TEXT_VIEW_TEXT", "", 0);
}

// Shows the long form of the selected row: the full DN where the table has only the common name,
// and the remaining days below the validity. Without a selection, or with an unknown key, the text
// is left as it is.
void CertInfoDlg::RefreshText()
{
    char key[100];
    if (!m_table.GetSelectedItemText(key, sizeof key)) return;
    std::string text;
    if (strcmp(key, "Version") == 0) {
        text = "V3";
    } else if (strcmp(key, "Subject") == 0) {
        text = m_subjectDn;
    } else if (strcmp(key, "Issure") == 0) {
        text = m_issuerDn;
    } else if (strcmp(key, "Validity") == 0) {
        char line[128];
        snprintf(line, sizeof line, "Validity:%.4s/%.2s/%.2s-%.4s/%.2s/%.2s\nleft day:%dday", m_from, m_from + 4,
                 m_from + 6, m_to, m_to + 4, m_to + 6, m_daysLeft);
        text = line;
    } else {
        return;
    }
    SetTextData("TEXT_VIEW_TEXT", text.c_str(), static_cast<int>(text.size()));
}

void CertInfoDlg::OnChangedTreeViewSelcet(GtkTreeSelection*, gpointer self)
{
    static_cast<CertInfoDlg*>(self)->RefreshText();
}

// The removed device is not compared with the certificate's, so the removal of whichever token
// asks for the hide. The event's reference is released for every kind of event.
u32 CertInfoDlg::HandleEvent(EnDeviceEventTag kind, ICryptDevice* device)
{
    if (kind == kEventRemoved) {
        printf("CertInfoDlg::HandleEvent remove\n");
        fflush(stdout);
        m_hideRequested = 1;
    }
    if (device) device->Release();
    return 0;
}

// Dropping the certificate here keeps a hidden dialog from holding on to it. RsetCert must
// therefore be called again before the next showing.
void CertInfoDlg::Forget()
{
    SetWindowShow(0);
    RsetCert(nullptr);
}

// ---- CDevStatusInfoDlg --------------------------------------------------------

CDevStatusInfoDlg::CDevStatusInfoDlg(IConfig* config, GtkWindow* parent) : CDialogBase(config, 1, parent) {}

CDevStatusInfoDlg::~CDevStatusInfoDlg()
{
    if (m_pDevice) m_pDevice->Release();
}

// Besides swapping the reference, copies the object id into an atomic. HandleEvent can then
// compare ids on its own thread without touching m_pDevice, which may be replaced at that moment.
// An id of 0 means that no token is shown.
void CDevStatusInfoDlg::ResetDevice(ICryptDevice* device)
{
    if (device) device->AddRef();
    if (m_pDevice) m_pDevice->Release();
    m_pDevice = device;
    m_u4ShownId = device ? device->GetObjedtId() : 0;
}

int CDevStatusInfoDlg::Create(int index, GtkWindow* parent)
{
    if (IsCreated()) return 1;
    return CWindow::Create(index, parent);
}

// Needs no token: without one the system and tool rows are still filled, and it returns 1 all the
// same.
int CDevStatusInfoDlg::OnInit()
{
    CWindow::OnInit();
    m_osVersion = TmOsVersion();
    RenewUI();
    return 1;
}

// The font is set together with the text because Create does no styling for this window.
void CDevStatusInfoDlg::Row(const char* captionId, u32 caption, const char* valueId, const std::string& value)
{
    SetLabelText(captionId, Text(caption).c_str());
    SetWidgetFont(captionId, kFontFamily, 9, 0);
    SetLabelText(valueId, value.c_str());
    SetWidgetFont(valueId, kFontFamily, 9, 0);
}

void CDevStatusInfoDlg::RenewUI()
{
    SetTitle(Text(CFG_DEVICE_INFO_TITLE).c_str());
    SetFrameLabel("frame1", Text(CFG_CAPTION_BASIC_INFO).c_str());
    // These stay empty without a token, and the last two also when their query fails. The rows are
    // written regardless, which overwrites values left from an earlier showing.
    std::string connected, serial, tries;
    if (m_pDevice) {
        connected = Text(m_pDevice->IsDisconnected() == 1 ? CFG_TEXT_DISCONNECTED : CFG_TEXT_CONNECTED);
        char sn[128] = {};
        if (m_pDevice->GetSn(sn, sizeof sn) == 0) serial = sn;
        u32 maxTries = 0, remaining = 0;
        EnBool isDefault = 0;
        if (m_pDevice->GetPinInfo(1, &maxTries, &remaining, &isDefault) == 0) tries = std::to_string(remaining);
    }
    Row("SYS_VERSION_LABEL", CFG_CAPTION_OS_VERSION, "SYS_VERSION_TEXT", m_osVersion);
    Row("MANAGER_TOOL_VERSION_LABEL", CFG_CAPTION_TOOL_VERSION, "MANAGER_TOOL_VERSION_TEXT", Text(CFG_TOOL_VERSION));
    Row("USBKEY_STATUS_LABEL", CFG_CAPTION_CONNECTION, "USBKEY_STATUS_TEXT", connected);
    Row("USBKEY_MODEL_NUM_LABEL", CFG_CAPTION_DEVICE_TYPE, "USBKEY_MODEL_NUM_TEXT", Text(CFG_TEXT_DEVICE_TYPE));
    Row("USBKEY_SERIAL_NUM_LABEL", CFG_CAPTION_DEVICE_SN, "USBKEY_SERIAL_NUM_TEXT", serial);
    Row("PIN_REMAINDER_LABEL", CFG_CAPTION_PIN_RETRIES, "PIN_REMAINDER_TEXT", tries);
}

u32 CDevStatusInfoDlg::HandleEvent(EnDeviceEventTag kind, ICryptDevice* device)
{
    // The test for 0 keeps a device whose id happens to be 0 from matching when nothing is shown.
    if (kind == kEventRemoved && m_u4ShownId != 0) {
        printf("CDevStatusInfoDlg::HandleEvent remove\n");
        fflush(stdout);
        // Only the token on display matters here; removing another one leaves the window open.
        if (device && device->GetObjedtId() == m_u4ShownId) m_hideRequested = 1;
    }
    if (device) device->Release();
    return 0;
}

// ResetDevice(nullptr) also sets the shown id to 0, so later removals are ignored until another
// token is set.
void CDevStatusInfoDlg::Forget()
{
    SetWindowShow(0);
    ResetDevice(nullptr);
}

// ---- UrlTipsDlg ---------------------------------------------------------------

UrlTipsDlg::UrlTipsDlg(IConfig* config, GtkWindow* parent) : CDialogBase(config, 5, parent) {}

int UrlTipsDlg::Create(int index, GtkWindow* parent)
{
    if (IsCreated()) return 1;
    if (!CWindow::Create(index, parent)) return 0;
    SetTitle(Text(CFG_URL_SETTINGS_TITLE).c_str());
    SetButtonLabel("CHK1_URLSET", Text(CFG_URL_OPEN_ON_INSERT).c_str());
    SetButtonLabel("CHK1_URLSET1", Text(CFG_URL_CLOSE_ON_REMOVE).c_str());
    SetButtonLabel("IDOK_URLSET", Text(CFG_BUTTON_OK).c_str());
    SetButtonLabel("IDCANCEL_URLSET", Text(CFG_BUTTON_CANCEL).c_str());
    // The English captions need the smaller size to fit the 330 pixels the
    // check buttons have.
    SetWidgetFont("CHK1_URLSET", kFontFamily, 8, 1);
    SetWidgetFont("CHK1_URLSET1", kFontFamily, 8, 1);
    SetWidgetFont("IDOK_URLSET", kFontFamily, 9, 1);
    SetWidgetFont("IDCANCEL_URLSET", kFontFamily, 9, 1);
    SetWidgetFont("URL_URLSET", kFontFamily, 9, 0);
    SetEnvent("IDOK_URLSET", "clicked", G_CALLBACK(OnClickButtonOK), this);
    SetEnvent("IDCANCEL_URLSET", "clicked", G_CALLBACK(OnClickButtonCancel), this);
    m_pEntry = GetWidget("URL_URLSET");
    m_pOpen = GetWidget("CHK1_URLSET");
    m_pClose = GetWidget("CHK1_URLSET1");
    if (m_pEntry) gtk_entry_set_max_length(GTK_ENTRY(m_pEntry), static_cast<gint>(kTmWebUrlMax));
    // SetContent and the OK handler work on these three widgets, so a description that lacks one
    // makes Create fail.
    return m_pEntry && m_pOpen && m_pClose ? 1 : 0;
}

// Loads the current settings into the widgets; before Create it does nothing. Only the value 1
// ticks a box.
void UrlTipsDlg::SetContent(EnBool openOnInsert, EnBool closeReminder, const std::string& url)
{
    if (!m_pEntry) return;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m_pOpen), openOnInsert == 1);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m_pClose), closeReminder == 1);
    gtk_entry_set_text(GTK_ENTRY(m_pEntry), url.c_str());
}

// Copies the widgets into the public fields for the main window to take. The address passes
// through TmCleanUrl, so m_url may differ from what was typed. The window is hidden directly,
// because Forget would reset m_u4Confirmed.
void UrlTipsDlg::OnClickButtonOK(GtkWidget*, gpointer self)
{
    auto* d = static_cast<UrlTipsDlg*>(self);
    d->m_url = TmCleanUrl(gtk_entry_get_text(GTK_ENTRY(d->m_pEntry)));
    d->m_u4OpenOnInsert = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d->m_pOpen)) ? 1 : 0;
    d->m_u4CloseReminder = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d->m_pClose)) ? 1 : 0;
    d->m_u4Confirmed = 1;
    d->SetWindowShow(0);
}

void UrlTipsDlg::OnClickButtonCancel(GtkWidget*, gpointer self) { static_cast<UrlTipsDlg*>(self)->Forget(); }

// Cancel, closing and a token's removal all end here. The value fields keep their old contents, so
// m_u4Confirmed has to be checked before they are used.
void UrlTipsDlg::Forget()
{
    m_u4Confirmed = 0;
    SetWindowShow(0);
}

u32 UrlTipsDlg::HandleEvent(EnDeviceEventTag kind, ICryptDevice* device)
{
    if (kind == kEventRemoved) {
        printf("UrlTipsDlg::HandleEvent remove\n");
        fflush(stdout);
        m_hideRequested = 1;
    }
    if (device) device->Release();
    return 0;
}

// ---- MsgDlg -------------------------------------------------------------------

MsgDlg::MsgDlg(IConfig* config, GtkWindow* parent) : CDialogBase(config, 6, parent) {}

int MsgDlg::Create(int index, GtkWindow* parent)
{
    if (IsCreated()) return 1;
    if (!CWindow::Create(index, parent)) return 0;
    SetTitle(Text(CFG_MESSAGE_TITLE).c_str());
    // The browser reminder is the initial text. Since the first Create writes it, SetMessage takes
    // effect only when called after that.
    SetLabelText("LABEL_TIPS", Text(kCfgCloseBrowser).c_str());
    SetButtonLabel("IDOK_TIPS", Text(CFG_BUTTON_OK).c_str());
    SetWidgetFont("LABEL_TIPS", kFontFamily, 9, 0);
    SetWidgetFont("IDOK_TIPS", kFontFamily, 9, 1);
    SetImageFromFile("IMAGE_TIPS", "res/information.ico");
    SetEnvent("IDOK_TIPS", "clicked", G_CALLBACK(OnClickButtonOK), this);
    return 1;
}

void MsgDlg::SetMessage(u32 record) { SetLabelText("LABEL_TIPS", Text(record).c_str()); }

void MsgDlg::OnClickButtonOK(GtkWidget*, gpointer self) { static_cast<MsgDlg*>(self)->SetWindowShow(0); }

// Unlike the other dialogs, a removal does not request a hide, so the message stays until the user
// closes it.
u32 MsgDlg::HandleEvent(EnDeviceEventTag kind, ICryptDevice* device)
{
    if (kind == kEventRemoved) {
        printf("MsgDlg::HandleEvent remove\n");
        fflush(stdout);
    }
    if (device) device->Release();
    return 0;
}

}  // namespace quorvex
