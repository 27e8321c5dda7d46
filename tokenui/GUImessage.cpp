/*
 * Chooses the text and buttons for a result code and lays the message dialog out around them.
 * Build gets the text from ParseMessage, which takes a choice from UiChooseMessage, fills in its
 * argument and sets m_mode on the way. The layout, the button labels and the answers written by
 * OnOk and OnCancelled depend on that mode, so the parse has to come first.
 */
#include <cstring>

#include "tokenui/GUIDialogs.h"
#include "tokenui/UiResultMessages.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace {
constexpr u32 kMessageBuffer = 1024;
// Mode 0: the one button in the middle of the button row.
constexpr gint kOkAloneX = 117, kButtonsY = 69;
constexpr gint kTextTop = 12, kTextGap = 10;
}  // namespace

std::string GUImessage::ParseMessage()
{
    const u32 code = Get32(UiPromptOff::Code), kind = Get32(UiPromptOff::Kind);
    UiMessageChoice c = UiChooseMessage(code, kind);
    std::string fmt = m_cfg->GetString(c.record, "");
    if (fmt.empty() && c.record == kUiMsgLastTry) {
        // No last-try text configured: the usual question.
        c = {kUiMsgWrongPin, UI_BUTTONS_YES_NO, UiMessageArg::Tries, c.tries};
        fmt = m_cfg->GetString(c.record, "");
    }
    // Only the text and its argument are replaced here: a button mode the row chose still takes
    // effect below.
    if (fmt.empty()) {
        // A row whose text the configuration lacks shows the unknown error.
        fmt = m_cfg->GetString(kUiMsgUnknown, "0x%08x");
        c.arg = UiMessageArg::Code;
    }
    if (c.mode != kUiModeKept) m_mode = c.mode;
    switch (c.arg) {
    case UiMessageArg::Code: return UiFormatNumber(fmt, code);
    case UiMessageArg::Tries: return UiFormatNumber(fmt, c.tries);
    case UiMessageArg::CallerText: return UiFormatText(fmt, UiCallerText(m_record));
    case UiMessageArg::Plain: break;
    }
    return fmt;
}

u32 GUImessage::ParseMessage(char* buffer, u32 size)
{
    if (buffer == nullptr || size == 0) return QV_ERR_INVALID_PARAM;
    const std::string text = ParseMessage();
    // One byte is left for the terminator: a size of 1024 holds at most 1023 bytes of text.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // Never cut a character in two.
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return QV_OK;
}

void GUImessage::Build(GtkBuilder* builder)
{
    SetTitle(CFG_MESSAGE_TITLE);
    m_tips = Widget(builder, "tips");
    m_fixed = Widget(builder, "fixed");
    char text[kMessageBuffer];
    ParseMessage(text, sizeof text);
    if (m_tips) gtk_label_set_text(GTK_LABEL(m_tips), text);
    Publish(kUiTextProperty, text);
    if (m_fixed && m_tips && m_ok && m_cancel) {
        // A text taller than its place pushes the buttons down.
        GtkRequisition req;
        gtk_widget_size_request(m_tips, &req);
        // With a text 60 high, 12 + 60 + 10 = 82 is below the usual row at 69, so the buttons move
        // to 82 and the area grows by 13. Up to a height of 47 nothing moves.
        const gint y = kTextTop + req.height + kTextGap > kButtonsY ? kTextTop + req.height + kTextGap : kButtonsY;
        if (y > kButtonsY) {
            // The area grows by as much.
            gint width = 0, height = 0;
            gtk_widget_get_size_request(m_fixed, &width, &height);
            gtk_widget_set_size_request(m_fixed, width, height + (y - kButtonsY));
        }
        gint cancelX = 0;
        gtk_container_child_get(GTK_CONTAINER(m_fixed), m_cancel, "x", &cancelX, nullptr);
        gtk_fixed_move(GTK_FIXED(m_fixed), m_cancel, cancelX, y);
        if (m_mode == UI_BUTTONS_OK) {
            gtk_widget_hide(m_cancel);
            gtk_fixed_move(GTK_FIXED(m_fixed), m_ok, kOkAloneX, y);
        } else {
            gint okX = 0;
            gtk_container_child_get(GTK_CONTAINER(m_fixed), m_ok, "x", &okX, nullptr);
            gtk_fixed_move(GTK_FIXED(m_fixed), m_ok, okX, y);
        }
    }
    if (m_mode == UI_BUTTONS_YES_NO) {
        if (m_ok) gtk_button_set_label(GTK_BUTTON(m_ok), m_cfg->GetString(CFG_BUTTON_YES, "Yes").c_str());
        if (m_cancel) gtk_button_set_label(GTK_BUTTON(m_cancel), m_cfg->GetString(CFG_BUTTON_NO, "No").c_str());
    }
}

void GUImessage::OnOk()
{
    // UiChooseMessage reads this kind, whose value is 1, as one try left, and that can select the
    // OK-only mode. The answer must still be 1 then, so the pair is tested apart from the mode.
    const bool retryAnswer = Get32(UiPromptOff::Kind) == UI_KIND_CHANGE_PIN && Get32(UiPromptOff::Code) == QV_SW_FP_NO_MATCH;
    UiPut32(&m_record, UiPromptOff::Answer, retryAnswer || m_mode == UI_BUTTONS_YES_NO ? 1 : 0);
    Accept();
}

// With Yes and No, 2 means no and 1 means yes; 0 says that no question was asked.
void GUImessage::OnCancelled() { UiPut32(&m_record, UiPromptOff::Answer, m_mode == UI_BUTTONS_YES_NO ? 2 : 0); }
