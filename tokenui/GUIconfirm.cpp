#include <cstring>

#include "tokenui/GUIDialogs.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace {

constexpr u32 kFpRegister = 15, kFpVerify = 16;
constexpr u32 kGeneralText = CFG_CONFIRM_PRESS_BUTTON;  // kind 7's
constexpr u32 kSignKind = 1;
constexpr size_t kSignWrapBytes = 99;
constexpr int kPictureWidth = 200, kPictureHeight = 100;

// Texts by kind; number: formatted with the word at 324.  Kinds 6 and 12
// have no text of their own in the configuration: they show kind 7's.
struct KindText {
    u32 kind;
    u32 record;
    bool number;
};
constexpr KindText kKindTexts[] = {
    {1, CFG_CONFIRM_SIGN, false},
    {2, CFG_CONFIRM_INIT, false},
    {3, CFG_CONFIRM_VERIFY_PIN, true},
    {4, CFG_CONFIRM_CHANGE_PIN, true},
    {5, CFG_CONFIRM_DELETE_CERT, false},
    {6, kGeneralText, true},
    {7, kGeneralText, false},
    {8, CFG_CONFIRM_LAST_CHANCES, true},
    {9, CFG_CONFIRM_ENTER_PIN_VERIFY, false},
    {10, CFG_CONFIRM_ENTER_PIN_CHANGE, false},
    {11, CFG_CONFIRM_UNBLOCK_PIN, true},
    {12, kGeneralText, false},
};

// The fingerprint sensor's states by their low byte.
struct StateText {
    u8 state;
    u32 record;
};
constexpr StateText kStateTexts[] = {
    {0xEA, CFG_FP_REPOSITION},
    {0xEB, CFG_FP_INVALID_DATA},
    {0xEE, CFG_FP_LIFT_FINGER},
    {0xEF, CFG_FP_PLACE_FINGER},
};

u32 CountdownStart(u32 seconds) { return seconds > 0 ? seconds - 1 : 0; }

}  // namespace

std::string GUIconfirm::StateText(u32 state) const
{
    if (state == QV_SW_FP_NO_MATCH) return m_cfg->GetString(CFG_MSG_FP_VERIFY_FAILED, "");
    for (const auto& s : kStateTexts)
        if ((state & 0xFF) == s.state) return m_cfg->GetString(s.record, "");
    return "";
}

std::string GUIconfirm::StartText() const
{
    const u32 kind = Get32(UiConfirmOff::Kind);
    if (kind == kFpRegister) {
        const std::string s = StateText(Get32(UiConfirmOff::Number));
        if (!s.empty() && Get32(UiConfirmOff::Number) != QV_SW_FP_NO_MATCH) return s;
        return m_cfg->GetString(CFG_FP_REGISTER_START, "");
    }
    if (kind == kFpVerify) {
        const u32 retries = Get32(UiConfirmOff::RetryCount);
        const std::string verify = m_cfg->GetString(CFG_FP_VERIFY, "");
        if (retries != 1 && retries != 2) return verify;
        return m_cfg->GetString(CFG_FP_RETRY_COUNT, "") + std::to_string(retries) + "\n" + verify;
    }
    for (const auto& k : kKindTexts)
        if (k.kind == kind) {
            const std::string fmt = m_cfg->GetString(k.record, "");
            return k.number ? UiFormatNumber(fmt, Get32(UiConfirmOff::Number)) : UiFormatText(fmt, "");
        }
    return "";  // the description's own text stays
}

int GUIconfirm::Set_BG_Color(GtkWidget* widget)
{
    GdkColor white;
    gdk_color_parse("White", &white);
    gtk_widget_modify_bg(widget, GTK_STATE_NORMAL, &white);
    return 1;
}

void GUIconfirm::Build(GtkBuilder* builder)
{
    char dir[256];
    if (GetModuleFileName(dir, sizeof dir) != QV_OK) dir[0] = 0;
    m_tips = Widget(builder, "tips");
    m_remain = Widget(builder, "remaincounts");
    // Labels that go away before the dialog does are never touched again.
    for (GtkWidget* w : {m_tips, m_remain})
        if (w) g_signal_connect(w, "destroy", G_CALLBACK(on_part_destroy), this);
    if (m_tips) {
        gtk_label_set_justify(GTK_LABEL(m_tips), GTK_JUSTIFY_CENTER);
        gtk_misc_set_alignment(GTK_MISC(m_tips), 0.5f, 0.5f);
        m_tipsWidth = gtk_label_get_width_chars(GTK_LABEL(m_tips));
    }
    m_countdown = CountdownStart(Get32(UiConfirmOff::Seconds));
    SetTitle(CFG_CONFIRM_TITLE);
    const u32 kind = Get32(UiConfirmOff::Kind);
    // A state an update brought before the window was built is shown.
    const std::string text = m_updateText.empty() ? StartText() : m_updateText;
    if (!text.empty())
        SetTipsText(text);
    else if (m_tips)
        Publish(kUiTextProperty, gtk_label_get_text(GTK_LABEL(m_tips)));

    m_picture = kind == kFpRegister || kind == kFpVerify ? "USBKey_Fingerprint_Confirm.gif" : "USBKey_Confirm.png";
    if (GtkWidget* image = Widget(builder, "image2")) {
        GdkPixbuf* pix = gdk_pixbuf_new_from_file((std::string(dir) + "/res/" + m_picture).c_str(), nullptr);
        if (pix) {
            GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pix, kPictureWidth, kPictureHeight, GDK_INTERP_HYPER);
            if (scaled) {
                gtk_image_set_from_pixbuf(GTK_IMAGE(image), scaled);
                g_object_unref(scaled);
            }
            g_object_unref(pix);
        }
    }
    Publish(kUiPictureProperty, m_picture);
    ShowCountdown();
    gtk_window_set_modal(GTK_WINDOW(m_window), TRUE);
}

void GUIconfirm::SetTipsText(const std::string& text)
{
    Publish(kUiTextProperty, text);
    if (m_tips == nullptr) return;
    gtk_label_set_text(GTK_LABEL(m_tips), text.c_str());
    const bool sign = Get32(UiConfirmOff::Kind) == kSignKind;
    const bool wrap = sign ? text.size() > kSignWrapBytes
                           : m_tipsWidth >= 0 && g_utf8_strlen(text.c_str(), -1) > static_cast<glong>(m_tipsWidth);
    gtk_label_set_line_wrap(GTK_LABEL(m_tips), wrap);
}

// Shows the seconds left, then counts one down; at 0 it stays at 0.
void GUIconfirm::ShowCountdown()
{
    const u32 left = m_countdown;
    if (m_remain) {
        const std::string text = UiFormatNumber(m_cfg->GetString(CFG_CONFIRM_COUNTDOWN, "%d"), left);
        gtk_label_set_text(GTK_LABEL(m_remain), text.c_str());
    }
    if (left > 0) m_countdown = left - 1;
}

void GUIconfirm::OnTick() { ShowCountdown(); }

u32 GUIconfirm::update(const u8* record, u32 size)
{
    if (record == nullptr) return QV_OK;
    if (size > sizeof m_record) size = sizeof m_record;
    // Widgets and the record copy are the dialog thread's: the GDK lock.
    gdk_threads_enter();
    // The dialog's own status and request type stay: an update never answers
    // for the user, and the status reports what this dialog is.
    const u32 status = m_record.status, type = m_record.requestType;
    memcpy(&m_record, record, size);
    m_record.status = status;
    m_record.requestType = type;
    const u32 kind = Get32(UiConfirmOff::Kind);
    if (kind == kFpRegister || kind == kFpVerify) {
        m_countdown = Get32(UiConfirmOff::Seconds);
        const std::string text = StateText(Get32(UiConfirmOff::Number));
        // Before the window is built the text is kept for it; after it has
        // gone only the record changes.
        if (!text.empty()) {
            m_updateText = text;
            SetTipsText(text);
        }
    }
    gdk_threads_leave();
    return QV_OK;
}

void GUIconfirm::on_part_destroy(GtkWidget* widget, gpointer self)
{
    GUIconfirm* d = static_cast<GUIconfirm*>(self);
    if (widget == d->m_tips) d->m_tips = nullptr;
    if (widget == d->m_remain) d->m_remain = nullptr;
}
