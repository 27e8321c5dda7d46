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
// Bytes a secret entry may hold: the request's maximum, never more than the
// 32 bytes of a PIN field.
u32 UiClampPinMax(u32 requested);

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
    CConfig* Config() { return m_cfg.get(); }
    const tagBlkUiParam& Record() const { return m_record; }

protected:
    // "verify", "changepin", ...: the description file and the id prefix.
    virtual const char* FileName() const = 0;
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
    void AddSecret(GtkBuilder* builder, const char* entryId, const char* counterId, u32 minChars, u32 maxBytes);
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
    };
    std::vector<Secret> m_secrets;
    std::atomic<bool> m_stopRequested{false};
    bool m_inMain = false;  // under the GDK lock

    void ApplyFonts(GtkBuilder* builder);
    void UpdateCounters();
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
