// What every tokenui dialog shares: the process-wide dialog lock (one dialog
// on screen at a time), building the window from its description file in
// "res" beside the program, the rules of secret entries (hidden, no paste, no
// context menu, no spaces, at most 32 bytes of UTF-8), the character
// counters, and ending with an answer (status 2) or as cancelled (status 5).
#pragma once
#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/QvTypes.h"
#include "slot/ui/QvUiRecords.h"
#include "tokenui/CConfig.h"

typedef u32 EnBool;

// fmt with its first %s or %d replaced by arg ("%%" gives "%"); no other
// conversion is acted on, so neither the caller's text nor a configured text
// ever reaches printf as a format.
std::string UiFormatText(const std::string& fmt, const std::string& arg);
// The caller text of a request: read by its length (at most 511 bytes),
// cut at its first NUL, invalid UTF-8 replaced.
std::string UiCallerText(const tagBlkUiParam& record);
// fmt with its first numeric conversion (%d, %u, %x, %X, with a 0 flag and
// a width, or a %s) replaced by value; "%%" gives "%".  Configured texts are
// never handed to printf.
std::string UiFormatNumber(const std::string& fmt, u32 value);
// Bytes a secret entry may hold: the request's maximum, never more than the
// 32 bytes of a PIN field.
u32 UiClampPinMax(u32 requested);
// The window properties through which a dialog publishes what it shows (the
// message and the picture's file name), for tools that read windows rather
// than pixels.
constexpr const char* kUiTextProperty = "_QV_DIALOG_TEXT";
constexpr const char* kUiPictureProperty = "_QV_DIALOG_PICTURE";

class GUIBase {
public:
    // Copies the record (a null record gives a zero copy) and takes the
    // configuration view the dialog reads its texts from.
    GUIBase(const tagBlkUiParam* record, CConfig* cfg);
    virtual ~GUIBase();
    GUIBase(const GUIBase&) = delete;
    GUIBase& operator=(const GUIBase&) = delete;

    virtual u32 run();
    virtual u32 stop();
    virtual u32 update(const u8* record, u32 size);
    virtual u32 GetResponse(u8* out, u32* length);
    virtual u32 IsFinished();
    virtual int SetWidgetFont(GtkWidget* widget, const char* family, u32 points, EnBool toChild);
    virtual int Set_BG_Color(GtkWidget* widget);
    virtual void FocusEvent(GdkDrawable* drawable);
    virtual void SetInputFoucs(GtkWidget* widget);

    // The program's directory ("/proc/self/exe" without its last part).
    static u32 GetModuleFileName(char* buffer, u32 size);
    static GMutex s_GuiMutex;

    // For the in-process tests and the screenshot tool (under the GDK lock).
    GtkWidget* Window() const { return m_window; }
    GtkWidget* OkButton() const { return m_ok; }
    GtkWidget* CancelButton() const { return m_cancel; }
    GtkWidget* Entry(size_t i) const { return i < m_secrets.size() ? m_secrets[i].entry : nullptr; }
    GtkWidget* ErrorLabel() const { return m_error; }
    bool StopRequested() const { return m_stopRequested; }
    CConfig* Config() { return m_cfg.get(); }
    const tagBlkUiParam& Record() const { return m_record; }

protected:
    // "verify", "changepin", ...: the description file and the id prefix.
    virtual const char* FileName() const = 0;
    // The id (after the prefix) of the logo image; null for none.
    virtual const char* LogoId() const { return "image"; }
    // Where the keyboard goes first: the first secret entry, else the window.
    virtual GtkWidget* FirstFocus() const;
    // Whether OK may answer now (every entry at its minimum).
    virtual bool InputComplete() const { return AllAtMinimum(); }
    // The periodic timer (0: none) and what each tick does under the GDK lock.
    virtual guint TimerMs() const { return m_secrets.empty() ? 0 : 50; }
    virtual void OnTick() { UpdateCounters(); }
    // Cancel was pressed: the status becomes 5 after this.
    virtual void OnCancelled() {}
    // How long run waits before it builds the window (stop cuts it short).
    virtual u32 StartDelayMs() const { return 0; }
    // Whether the common fonts apply.
    virtual bool BaseFonts() const { return true; }
    // Widgets, captions, limits and handlers of the dialog.
    virtual void Build(GtkBuilder* builder) = 0;
    // OK or Enter with every entry at its minimum.
    virtual void OnOk() = 0;
    // Whether the user may cancel (Cancel button, close box).
    virtual bool Cancellable() const { return true; }

    GtkWidget* Widget(GtkBuilder* builder, const char* id) const;
    void SetText(GtkBuilder* builder, const char* id, u32 record);
    void SetTitle(u32 record);
    void SetTips(GtkBuilder* builder, const char* id);
    void SetButtons(GtkBuilder* builder);
    // A secret entry with its counter label and minimum length (characters).
    // asciiOnly: printable ASCII only.
    void AddSecret(GtkBuilder* builder, const char* entryId, const char* counterId, u32 minChars, u32 maxBytes,
                   bool asciiOnly = false);
    const char* SecretText(size_t i) const;
    u32 SecretChars(size_t i) const;
    bool AllAtMinimum() const;
    void ClearSecret(size_t i);
    void FocusSecret(size_t i);
    // Shows the rule message of a validation result (empty for none).
    void ShowResult(u32 result);
    // Writes a PIN field (text, NUL, u32 byte length) at off of the record.
    bool PutPin(u32 off, const char* text);
    // Status 2 and the window destroyed: the answer is complete.
    void Accept();
    u32 Get32(u32 off) const { return UiGet32(&m_record, off); }
    // For entries of a dialog's own: Enter there is OK.
    static void OkActivate(GtkWidget* widget, gpointer self) { OnOk_callback(widget, self); }
    // Publishes a property of the window (now, or once it is realized).
    void Publish(const char* property, const std::string& value);
    void UpdateCounters();

    tagBlkUiParam m_record;
    std::unique_ptr<CConfig> m_cfg;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_ok = nullptr;
    GtkWidget* m_cancel = nullptr;
    GtkWidget* m_error = nullptr;
    guint m_timer = 0;
    std::atomic<u32> m_finished{0};

private:
    struct Secret {
        GtkWidget* entry;
        GtkWidget* counter;
        u32 minChars;
        u32 maxBytes;
        bool asciiOnly;
    };
    std::vector<Secret> m_secrets;
    std::atomic<bool> m_stopRequested{false};
    bool m_inMain = false;  // under the GDK lock
    std::vector<std::pair<std::string, std::string>> m_published;

    void ApplyFonts(GtkBuilder* builder);
    void SetProperty(const char* property, const std::string& value);
    static gboolean entry_callback(gpointer self);
    static gboolean watch_callback(gpointer self);
    static void destroy_callback(GtkWidget* widget, gpointer self);
    static void OnOk_callback(GtkWidget* widget, gpointer self);
    static void OnCancle_callback(GtkWidget* widget, gpointer self);
    static gboolean Copypaste_callback(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void on_entry_insert(GtkEditable* editable, gchar* text, gint length, gint* position, gpointer self);
    static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
};
