// The dialogs of tokenui and the one place that maps a request type to its
// dialog.
#pragma once
#include "tokenui/GUIBase.h"

// Fields of the confirmation and message requests (offsets in the record).
namespace UiConfirmOff {
constexpr u32 Kind = 312, Closable = 316, Number = 324, RetryCount = 328, Seconds = 3412;
}
namespace UiPromptOff {
constexpr u32 Code = UiOff::Prompt, Kind = UiOff::Prompt + 4, Answer = UiOff::PromptAnswer;
}
static_assert(UiConfirmOff::Seconds + 4 <= UiOff::Payload + kUiPayloadSize, "countdown inside the payload");

// UI_REQ_VERIFY_PIN: one PIN for the token to verify.
class GUIverify : public GUIBase {
public:
    using GUIBase::GUIBase;

protected:
    const char* FileName() const override { return "verify"; }
    void Build(GtkBuilder* builder) override;
    void OnOk() override;
};

// UI_REQ_NEW_PIN: a new PIN typed twice; only the two must match.
class GUIgetpinconfirm : public GUIBase {
public:
    using GUIBase::GUIBase;

protected:
    const char* FileName() const override { return "getpinconfirm"; }
    void Build(GtkBuilder* builder) override;
    void OnOk() override;
};

// UI_REQ_CHANGE_PIN and UI_REQ_CHANGE_PIN_EX (no way to cancel): the current
// PIN and a new PIN that passes every PIN rule.
class GUIchangepin : public GUIBase {
public:
    using GUIBase::GUIBase;

protected:
    const char* FileName() const override { return "changepin"; }
    void Build(GtkBuilder* builder) override;
    void OnOk() override;
    bool Cancellable() const override { return m_record.requestType != UI_REQ_CHANGE_PIN_EX; }
};

// UI_REQ_UNBLOCK_PIN: the administrator PIN and a new user PIN.
class GUIunblock : public GUIBase {
public:
    using GUIBase::GUIBase;

protected:
    const char* FileName() const override { return "unblock"; }
    void Build(GtkBuilder* builder) override;
    void OnOk() override;
};

// UI_REQ_CHANGE_LABEL: a new token label and, when the request gives PIN
// limits, the user PIN that authorises the change.
class GUIchangelabel : public GUIBase {
public:
    using GUIBase::GUIBase;
    bool PinMode() const { return Get32(UiOff::LabelPinMin) != 0 || Get32(UiOff::LabelPinMax) != 0; }
    GtkWidget* NameEntry() const { return m_name; }
    // Whether the label rule lets text be inserted at pos into current.
    static bool LabelInsertAllowed(const char* current, const char* text, size_t length, int pos);

protected:
    const char* FileName() const override { return "changelabel"; }
    void Build(GtkBuilder* builder) override;
    void OnOk() override;
    GtkWidget* FirstFocus() const override { return m_name; }
    bool InputComplete() const override;
    guint TimerMs() const override { return 50; }

private:
    GtkWidget* m_name = nullptr;
    u32 m_labelMin = 0;
    static void on_name_insert(GtkEditable* editable, gchar* text, gint length, gint* position, gpointer self);
    static void on_name_destroy(GtkWidget* widget, gpointer self);
};

// UI_REQ_CONFIRM: shown while the token waits for the user at the token
// (its keys, its keypad or its fingerprint sensor); no buttons, a text by
// the kind of confirmation, a picture and a countdown.  Updates bring the
// fingerprint sensor's progress.
class GUIconfirm : public GUIBase {
public:
    using GUIBase::GUIBase;
    u32 update(const u8* record, u32 size) override;
    int Set_BG_Color(GtkWidget* widget) override;
    // The tips text of the record as it stands (its kind, number and state).
    std::string StartText() const;
    // The text a fingerprint state selects in an update ("" for none).
    std::string StateText(u32 state) const;
    u32 Countdown() const { return m_countdown; }
    GtkWidget* Tips() const { return m_tips; }
    GtkWidget* CountdownLabel() const { return m_remain; }
    const std::string& Picture() const { return m_picture; }

protected:
    const char* FileName() const override { return "confirm"; }
    const char* LogoId() const override { return "image1"; }
    void Build(GtkBuilder* builder) override;
    void OnOk() override {}
    bool Cancellable() const override { return Get32(UiConfirmOff::Closable) != 0; }
    guint TimerMs() const override { return 1000; }
    void OnTick() override;
    u32 StartDelayMs() const override { return 500; }
    bool BaseFonts() const override { return false; }

private:
    GtkWidget* m_tips = nullptr;
    GtkWidget* m_remain = nullptr;
    int m_tipsWidth = -1;
    std::atomic<u32> m_countdown{0};
    std::string m_picture;
    std::string m_updateText;  // the last state an update showed
    void SetTipsText(const std::string& text);
    void ShowCountdown();
    static void on_part_destroy(GtkWidget* widget, gpointer self);
};

// UI_REQ_PROMPT: the outcome of a token operation, or a yes/no question
// about it; the text and the buttons come from the result-message table.
class GUImessage : public GUIBase {
public:
    using GUIBase::GUIBase;
    // The message of the record's code and kind into buffer (at most size
    // bytes, NUL-terminated), and the button mode it asks for.
    u32 ParseMessage(char* buffer, u32 size);
    std::string ParseMessage();
    u32 ButtonMode() const { return m_mode; }
    GtkWidget* Tips() const { return m_tips; }
    GtkWidget* Fixed() const { return m_fixed; }

protected:
    const char* FileName() const override { return "message"; }
    const char* LogoId() const override { return nullptr; }
    void Build(GtkBuilder* builder) override;
    void OnOk() override;
    void OnCancelled() override;
    GtkWidget* FirstFocus() const override { return m_ok; }
    bool Cancellable() const override { return m_mode == 2; }
    u32 StartDelayMs() const override { return 500; }

private:
    u32 m_mode = 0;
    GtkWidget* m_tips = nullptr;
    GtkWidget* m_fixed = nullptr;
};

// The dialog of a request type (taking cfg), null for a type without one
// here (cfg is then deleted).
GUIBase* UiCreateDialog(u32 requestType, const tagBlkUiParam* record, CConfig* cfg);
