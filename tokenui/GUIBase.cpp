/*
 * Runs one modal GTK dialog from a builder file and collects its answer in a private copy of the
 * caller's record. run() waits for its turn, loads the window, lets the derived dialog fill it
 * through Build, and stays in gtk_main until the window is destroyed. Accepting, cancelling,
 * closing and stop() all end in destroy_callback, which settles the status, drops the widget
 * pointers and quits the loop. Another thread may call stop(), so widgets are touched under the
 * GDK lock, and s_GuiMutex admits one dialog at a time. GetResponse hands out the record
 * afterwards.
 */
#include "tokenui/GUIBase.h"

#include <gdk/gdkkeysyms.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/QvCommon.h"
#include "common/QvErrors.h"
#include "tokenui/CPinValidater.h"
#include "QvCfgItems.h"  // the generated CFG_<NAME> item ids

namespace {

constexpr u32 kTitleBuffer = 512;
constexpr const char* kFontFamily = "Sans";
// The longest time, roughly, that a stop request missed by gtk_main_quit stays unnoticed by the
// running loop.
constexpr guint kWatchMs = 100;

bool IsPasteKey(const GdkEventKey* k)
{
    const bool ctrl = (k->state & GDK_CONTROL_MASK) != 0;
    const bool shift = (k->state & GDK_SHIFT_MASK) != 0;
    if (ctrl && (k->keyval == GDK_v || k->keyval == GDK_V)) return true;
    // Shift+Insert pastes as well.
    return shift && (k->keyval == GDK_Insert || k->keyval == GDK_KP_Insert);
}

}  // namespace

GMutex GUIBase::s_GuiMutex;

// Puts arg in place of the first %s or %d and turns %% into %, without calling printf, so a
// configuration text with extra specifiers cannot read arguments that do not exist. Later
// specifiers are copied as they stand, and arg itself is not scanned: "%s: 50%%" with "A" gives
// "A: 50%".
std::string UiFormatText(const std::string& fmt, const std::string& arg)
{
    std::string out;
    bool used = false;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] == '%' && i + 1 < fmt.size()) {
            const char c = fmt[i + 1];
            if (c == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (!used && (c == 's' || c == 'd')) {
                out += arg;
                used = true;
                ++i;
                continue;
            }
        }
        out += fmt[i];
    }
    return out;
}

std::string UiFormatNumber(const std::string& fmt, u32 value)
{
    std::string out;
    bool used = false;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%' || i + 1 >= fmt.size()) {
            out += fmt[i];
            continue;
        }
        if (fmt[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // From here j runs ahead over an optional zero flag and the width while i stays on the
        // percent sign. For "%02d" and 5, zero is true, width is 2 and c is 'd', so the result is
        // "05".
        size_t j = i + 1;
        const bool zero = fmt[j] == '0';
        if (zero) ++j;
        int width = 0;
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && width < 100) width = width * 10 + (fmt[j++] - '0');
        const char c = j < fmt.size() ? fmt[j] : 0;
        // A second or unknown specifier loses nothing: only the percent sign is copied here, and
        // the following rounds copy the rest as plain text.
        if (used || (c != 'd' && c != 'i' && c != 'u' && c != 'x' && c != 'X' && c != 's')) {
            out += fmt[i];
            continue;
        }
        char digits[16];
        if (c == 'x' || c == 'X')
            snprintf(digits, sizeof digits, c == 'x' ? "%x" : "%X", value);
        else if (c == 'd' || c == 'i')
            snprintf(digits, sizeof digits, "%d", static_cast<int>(value));
        else
            snprintf(digits, sizeof digits, "%u", value);
        const std::string text = digits;
        if (width > 16) width = 16;
        if (static_cast<size_t>(width) > text.size()) out.append(width - text.size(), zero ? '0' : ' ');
        out += text;
        used = true;
        // i moves to the conversion letter, and the loop's own increment then steps past it.
        i = j;
    }
    return out;
}

namespace {

// The label item of a caller text that is a whole list of items; false when
// the text is not such a list (a plain name).
bool CallerItemLabel(const u8* text, size_t n, std::string* label)
{
    bool found = false;
    for (size_t at = 0; at < n;) {
        // Each item is a two-byte tag and a two-byte length, low byte first, then the value. A
        // leftover shorter than this header means the text is not a list.
        if (n - at < 4) return false;
        const u16 tag = static_cast<u16>(text[at] | text[at + 1] << 8);
        const size_t len = static_cast<size_t>(text[at + 2] | text[at + 3] << 8);
        // Written as a subtraction so that a large length cannot carry the sum past the end; n -
        // at is at least 4 here.
        if (len > n - at - 4) return false;
        // The first label wins, but the walk goes on, since a broken item further along still
        // makes the whole text a plain name.
        if (tag == kUiCallerItemLabel && !found) {
            const char* v = reinterpret_cast<const char*>(text + at + 4);
            size_t k = strnlen(v, len);
            while (k > 0 && v[k - 1] == ' ') --k;
            label->assign(v, k);
            found = true;
        }
        at += 4 + len;
    }
    return found;
}

}  // namespace

std::string UiCallerText(const tagBlkUiParam& record)
{
    // Copied bytewise from its offset, so the field need not be aligned for a u16.
    u16 length;
    memcpy(&length, reinterpret_cast<const u8*>(&record) + offsetof(tagBlkUiParam, textLength), sizeof length);
    // The length comes from the caller's record, so it is cut to stay inside the text array.
    const size_t n = length < kUiTextMax ? length : kUiTextMax - 1;
    std::string text;
    // A name never starts with a control character; a list of items does.
    const u8* raw = reinterpret_cast<const u8*>(record.text);
    if (n == 0 || raw[0] >= 0x20 || !CallerItemLabel(raw, n, &text)) text.assign(record.text, strnlen(record.text, n));
    // GTK labels need valid UTF-8; a name in another encoding gets its invalid bytes replaced
    // instead of being handed on.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        text = valid ? valid : "";
        g_free(valid);
    }
    return text;
}

u32 UiClampPinMax(u32 requested) { return requested < kUiPinMax ? requested : kUiPinMax; }

GUIBase::GUIBase(const tagBlkUiParam* record, CConfig* cfg) : m_cfg(cfg)
{
    if (record)
        memcpy(&m_record, record, sizeof m_record);
    else
        memset(&m_record, 0, sizeof m_record);
    // Cancelled is the starting answer, so a dialog that fails to load or is stopped early does
    // not return whatever status the caller's record carried.
    m_record.status = UI_STATUS_CANCELLED;
}

// PutPin writes PINs into the record, so it is wiped before its memory is given back.
GUIBase::~GUIBase() { QvMemSafeClear(&m_record, sizeof m_record); }

// Gives the directory of the running program, not its file name: /opt/app/tool becomes /opt/app.
// run() finds the res directory below it.
u32 GUIBase::GetModuleFileName(char* buffer, u32 size)
{
    if (buffer == nullptr || size < 2) return QV_ERR_INVALID_DATA;
    const ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // available space is treated as cut off and refused.
    if (n <= 0 || static_cast<u32>(n) >= size - 1) return QV_ERR_INVALID_DATA;
    buffer[n] = 0;
    char* slash = strrchr(buffer, '/');
    if (slash == nullptr) return QV_ERR_INVALID_DATA;
    *slash = 0;
    return QV_OK;
}

u32 GUIBase::run()
{
    char dir[256];
    if (GetModuleFileName(dir, sizeof dir) != QV_OK) return QV_ERR_INVALID_DATA;
    // The delay is slept in 20 ms slices so that a stop request ends it early.
    for (u32 waited = 0; waited < StartDelayMs() && !m_stopRequested; waited += 20) g_usleep(20000);
    // One dialog on screen at a time; a dialog stopped while it waits for
    // its turn gives up at once.
    while (!g_mutex_trylock(&s_GuiMutex)) {
        if (m_stopRequested) {
            m_finished = 1;
            return QV_OK;
        }
        g_usleep(20000);
    }
    u32 rc = QV_OK;
    gdk_threads_enter();
    m_finished = 0;
    // A stop may have arrived during the wait for the mutex or the GDK lock; the window is then
    // not built at all.
    if (!m_stopRequested) {
        GtkBuilder* builder = gtk_builder_new();
        const std::string file = std::string(dir) + "/res/" + FileName() + ".glade";
        GError* error = nullptr;
        // The load error itself is dropped: a failed load shows up as a missing window just below.
        if (!gtk_builder_add_from_file(builder, file.c_str(), &error)) g_clear_error(&error);
        m_window = Widget(builder, "window");
        if (m_window == nullptr) {
            // Without its window the dialog could never end: it does not start.
            rc = QV_ERR_INVALID_DATA;
        } else {
            g_signal_connect(m_window, "destroy", G_CALLBACK(destroy_callback), this);
            g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
            g_signal_connect(m_window, "map-event", G_CALLBACK(on_map), this);
            GtkWidget* image = LogoId() ? Widget(builder, LogoId()) : nullptr;
            if (image) gtk_image_set_from_file(GTK_IMAGE(image), (std::string(dir) + "/res/Logo_Long.bmp").c_str());
            m_ok = Widget(builder, "idok");
            m_cancel = Widget(builder, "idcancle");
            SetButtons(builder);
            Build(builder);
            if (BaseFonts()) ApplyFonts(builder);
        }
        // GTK keeps its own reference to a toplevel window, and the window holds its children, so
        // the widget pointers outlive the builder.
        g_object_unref(builder);
        if (m_window) {
            Set_BG_Color(m_window);
            gtk_window_set_keep_above(GTK_WINDOW(m_window), TRUE);
            gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
            if (!Cancellable()) {
                gtk_window_set_deletable(GTK_WINDOW(m_window), FALSE);
                if (m_cancel) gtk_widget_hide(m_cancel);
            }
            // Realizing creates the GDK window before anything is shown. The window manager
            // functions need it, and SetProperty does nothing without it, which is why the
            // published properties are applied after this point.
            gtk_widget_realize(m_window);
            GdkWindow* w = gtk_widget_get_window(m_window);
            if (w)
                gdk_window_set_functions(w, static_cast<GdkWMFunction>(
                                                Cancellable() ? (GDK_FUNC_MOVE | GDK_FUNC_CLOSE) : GDK_FUNC_MOVE));
            for (const auto& p : m_published) SetProperty(p.first.c_str(), p.second);
            if (GtkWidget* first = FirstFocus()) gtk_widget_grab_focus(first);
            UpdateCounters();
            gtk_widget_show(m_window);
            // A plain GLib timeout runs without the GDK lock, so entry_callback takes it itself.
            // The watch below is added through GDK, which already holds the lock around the call.
            if (TimerMs()) m_timer = g_timeout_add(TimerMs(), entry_callback, this);
            // A quit from another thread is lost when it comes just before
            // the loop starts running; this watch quits from inside it.
            const guint watch = gdk_threads_add_timeout(kWatchMs, watch_callback, this);
            // Tells destroy_callback and stop() that there is a loop to quit; gtk_main_quit
            // without a running loop is an error.
            m_inMain = true;
            gtk_main();
            m_inMain = false;
            g_source_remove(watch);
            // The window is still there when the watch ended the loop for a stop request. With
            // m_inMain false, its destroy handler does not try to quit again.
            if (m_window) gtk_widget_destroy(m_window);
        }
    }
    // Whatever way it went, the dialog is over (also when it never showed).
    m_finished = 1;
    gdk_threads_leave();
    g_mutex_unlock(&s_GuiMutex);
    return rc;
}

// Meant for a thread other than the dialog's: it takes the GDK lock, which a caller must not
// already hold. The flag is set before waiting for the lock, so a run() still in its delay or
// queue sees it. With a window up, destroying it lets destroy_callback finish the dialog.
u32 GUIBase::stop()
{
    m_stopRequested = true;
    gdk_threads_enter();
    if (m_window) {
        if (m_inMain) gtk_main_quit();
        gtk_widget_destroy(m_window);
    }
    gdk_threads_leave();
    return QV_OK;
}

u32 GUIBase::update(const u8*, u32) { return QV_OK; }

u32 GUIBase::GetResponse(u8* out, u32* length)
{
    if (length == nullptr) return QV_ERR_INVALID_PARAM;
    return QvGetReturnData(&m_record, sizeof m_record, out, length);
}

u32 GUIBase::IsFinished() { return m_finished; }

int GUIBase::SetWidgetFont(GtkWidget* widget, const char* family, u32 points, EnBool toChild)
{
    if (widget == nullptr || family == nullptr) return 0;
    PangoFontDescription* font = pango_font_description_from_string(family);
    if (font == nullptr) return 0;
    // Pango sizes are in units of 1/PANGO_SCALE point, so 9 points become 9 * 1024 = 9216.
    pango_font_description_set_size(font, static_cast<gint>(points * PANGO_SCALE));
    GtkWidget* target = widget;
    // A button draws its caption in a child label, and a font set on the button does not reach it;
    // toChild aims at that child.
    if (toChild && GTK_IS_BIN(widget)) target = gtk_bin_get_child(GTK_BIN(widget));
    if (target) gtk_widget_modify_font(target, font);
    pango_font_description_free(font);
    return target ? 1 : 0;
}

int GUIBase::Set_BG_Color(GtkWidget* widget)
{
    GdkColor c = {0, 0xF0F0, 0xF0F0, 0xF0F0};
    gtk_widget_modify_bg(widget, GTK_STATE_NORMAL, &c);
    return 1;
}

void GUIBase::FocusEvent(GdkDrawable* drawable)
{
    if (drawable == nullptr || !GDK_IS_WINDOW(drawable)) return;
    GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    e->focus_change.window = GDK_WINDOW(g_object_ref(drawable));
    e->focus_change.send_event = TRUE;
    e->focus_change.in = TRUE;
    gtk_main_do_event(e);
    gdk_event_free(e);
}

// The keyboard goes to the dialog's own window and, inside it, to the given
// entry: never to the root window, where keys would follow the pointer to
// whatever window lies under it.
void GUIBase::SetInputFoucs(GtkWidget* widget)
{
    if (widget == nullptr) return;
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* w = top ? gtk_widget_get_window(top) : nullptr;
    if (w == nullptr) return;
    gdk_window_focus(w, GDK_CURRENT_TIME);
    if (widget != top) gtk_widget_grab_focus(widget);
    // Sends the focus request to the display server now instead of leaving it in the output
    // buffer.
    gdk_flush();
}

GtkWidget* GUIBase::Widget(GtkBuilder* builder, const char* id) const
{
    // Object ids carry the dialog's file name as prefix: with FileName() "Login", the id "idok"
    // looks up "Login_idok".
    const std::string full = std::string(FileName()) + "_" + id;
    GObject* o = gtk_builder_get_object(builder, full.c_str());
    return o && GTK_IS_WIDGET(o) ? GTK_WIDGET(o) : nullptr;
}

void GUIBase::SetText(GtkBuilder* builder, const char* id, u32 record)
{
    GtkWidget* w = Widget(builder, id);
    if (w && GTK_IS_LABEL(w)) gtk_label_set_text(GTK_LABEL(w), m_cfg->GetString(record, "").c_str());
}

void GUIBase::SetTitle(u32 record)
{
    // Zeroed because a missing record leaves the buffer as it was; the title is then empty.
    char title[kTitleBuffer] = {};
    m_cfg->GetString(record, title, sizeof title);
    gtk_window_set_title(GTK_WINDOW(m_window), title);
}

void GUIBase::SetTips(GtkBuilder* builder, const char* id)
{
    GtkWidget* w = Widget(builder, id);
    if (w && GTK_IS_LABEL(w)) {
        const std::string tips = UiFormatText(m_cfg->GetString(CFG_PIN_TIPS, ""), UiCallerText(m_record));
        gtk_label_set_text(GTK_LABEL(w), tips.c_str());
    }
}

void GUIBase::SetButtons(GtkBuilder*)
{
    if (m_ok) {
        gtk_button_set_label(GTK_BUTTON(m_ok), m_cfg->GetString(CFG_BUTTON_OK, "OK").c_str());
        // "pressed" answers the mouse as the button goes down and "activate" answers the keyboard.
        // Should both arrive, the callback's test of m_window stops the second once the window is
        // gone.
        g_signal_connect(m_ok, "pressed", G_CALLBACK(OnOk_callback), this);
        g_signal_connect(m_ok, "activate", G_CALLBACK(OnOk_callback), this);
    }
    if (m_cancel) {
        gtk_button_set_label(GTK_BUTTON(m_cancel), m_cfg->GetString(CFG_BUTTON_CANCEL, "Cancel").c_str());
        g_signal_connect(m_cancel, "pressed", G_CALLBACK(OnCancle_callback), this);
        g_signal_connect(m_cancel, "activate", G_CALLBACK(OnCancle_callback), this);
    }
}

GtkWidget* GUIBase::FirstFocus() const { return m_secrets.empty() ? nullptr : m_secrets[0].entry; }

// Remembers the value and, if a window exists, sets it at once. Values published earlier wait in
// m_published until run() has realized the window. Publishing a name again replaces its value, so
// the list holds one entry per property.
void GUIBase::Publish(const char* property, const std::string& value)
{
    for (auto& p : m_published)
        if (p.first == property) {
            p.second = value;
            if (m_window) SetProperty(property, value);
            return;
        }
    m_published.emplace_back(property, value);
    if (m_window) SetProperty(property, value);
}

void GUIBase::SetProperty(const char* property, const std::string& value)
{
    GdkWindow* w = m_window ? gtk_widget_get_window(m_window) : nullptr;
    if (w == nullptr) return;  // set once the window is realized
    gdk_property_change(w, gdk_atom_intern(property, FALSE), gdk_atom_intern("UTF8_STRING", FALSE), 8,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(value.data()),
                        static_cast<gint>(value.size()));
}

void GUIBase::AddSecret(GtkBuilder* builder, const char* entryId, const char* counterId, u32 minChars, u32 maxBytes,
                        bool asciiOnly)
{
    GtkWidget* entry = Widget(builder, entryId);
    if (entry == nullptr || !GTK_IS_ENTRY(entry)) return;
    const u32 max = UiClampPinMax(maxBytes);
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_invisible_char(GTK_ENTRY(entry), '*');
    // This limit counts characters, while the PIN field is measured in bytes; on_entry_insert
    // enforces the byte limit.
    gtk_entry_set_max_length(GTK_ENTRY(entry), static_cast<gint>(max));
    g_signal_connect(entry, "insert-text", G_CALLBACK(on_entry_insert), this);
    g_signal_connect(entry, "key-press-event", G_CALLBACK(Copypaste_callback), this);
    g_signal_connect(entry, "button-press-event", G_CALLBACK(Copypaste_callback), this);
    g_signal_connect(entry, "activate", G_CALLBACK(OnOk_callback), this);
    // The position in this list is the index that SecretText, ClearSecret and FocusSecret take, so
    // the order of AddSecret calls matters.
    m_secrets.push_back({entry, Widget(builder, counterId), minChars, max, asciiOnly});
}

const char* GUIBase::SecretText(size_t i) const
{
    return i < m_secrets.size() ? gtk_entry_get_text(GTK_ENTRY(m_secrets[i].entry)) : "";
}

u32 GUIBase::SecretChars(size_t i) const
{
    return i < m_secrets.size() ? gtk_entry_get_text_length(GTK_ENTRY(m_secrets[i].entry)) : 0;
}

// True when no secret is registered, since nothing is then too short.
bool GUIBase::AllAtMinimum() const
{
    for (size_t i = 0; i < m_secrets.size(); ++i)
        if (SecretChars(i) < m_secrets[i].minChars) return false;
    return true;
}

void GUIBase::ClearSecret(size_t i)
{
    if (i < m_secrets.size()) gtk_entry_set_text(GTK_ENTRY(m_secrets[i].entry), "");
}

void GUIBase::FocusSecret(size_t i)
{
    if (i < m_secrets.size()) SetInputFoucs(m_secrets[i].entry);
}

// A result without a message record clears the label, so an earlier error does not stay on screen.
void GUIBase::ShowResult(u32 result)
{
    if (m_error == nullptr) return;
    const u32 id = ValidateResultMessageId(result);
    gtk_label_set_text(GTK_LABEL(m_error), id ? m_cfg->GetString(id, "").c_str() : "");
}

bool GUIBase::PutPin(u32 off, const char* text)
{
    const size_t n = text ? strlen(text) : 0;
    if (n > kUiPinMax || off + kUiPinFieldSize > sizeof m_record) return false;
    u8* f = UiAt(&m_record, off);
    // The field is kUiPinMax bytes, a NUL and then a 32-bit length. Clearing it first keeps the
    // tail of a longer earlier PIN from remaining behind a shorter one.
    memset(f, 0, kUiPinMax + 1);
    memcpy(f, text, n);
    UiPut32(&m_record, off + kUiPinMax + 1, static_cast<u32>(n));
    return true;
}

void GUIBase::Accept()
{
    // Set before the destroy, because destroy_callback turns any status other than OK into
    // cancelled.
    m_record.status = UI_STATUS_OK;
    if (m_window) gtk_widget_destroy(m_window);
}

void GUIBase::ApplyFonts(GtkBuilder* builder)
{
    GSList* all = gtk_builder_get_objects(builder);
    for (GSList* i = all; i; i = i->next) {
        if (!GTK_IS_WIDGET(i->data)) continue;
        GtkWidget* w = GTK_WIDGET(i->data);
        if (GTK_IS_BUTTON(w))
            SetWidgetFont(w, kFontFamily, 9, 1);
        else if (GTK_IS_ENTRY(w))
            SetWidgetFont(w, kFontFamily, 10, 0);
        else if (GTK_IS_LABEL(w))
            SetWidgetFont(w, kFontFamily, 9, 0);
    }
    // The list belongs to the caller but the objects in it do not, so just the list is freed.
    g_slist_free(all);
}

void GUIBase::UpdateCounters()
{
    const std::string fmt = m_cfg->GetString(CFG_CHAR_COUNTER, "%d");
    for (size_t i = 0; i < m_secrets.size(); ++i) {
        if (m_secrets[i].counter == nullptr) continue;
        const u32 n = SecretChars(i);
        const std::string text = n ? UiFormatText(fmt, std::to_string(n)) : std::string();
        // The label is set only when its text changes, which spares a redraw on repeated calls.
        if (strcmp(gtk_label_get_text(GTK_LABEL(m_secrets[i].counter)), text.c_str()) != 0)
            gtk_label_set_text(GTK_LABEL(m_secrets[i].counter), text.c_str());
    }
    if (m_ok) gtk_widget_set_sensitive(m_ok, InputComplete());
}

gboolean GUIBase::watch_callback(gpointer self)
{
    GUIBase* d = static_cast<GUIBase*>(self);
    if (d->m_window == nullptr || d->m_stopRequested) gtk_main_quit();
    // Stays installed even after quitting, because run() removes the source by its id.
    return TRUE;
}

gboolean GUIBase::entry_callback(gpointer self)
{
    GUIBase* d = static_cast<GUIBase*>(self);
    gdk_threads_enter();
    // Read before OnTick, which may destroy the window. destroy_callback has then removed this
    // timer already, and returning TRUE does not bring it back.
    const bool alive = d->m_window != nullptr;
    if (alive) d->OnTick();
    gdk_threads_leave();
    return alive ? TRUE : FALSE;
}

// The common end of every window. The pointers and the secrets list are cleared because the
// widgets are going away; later calls then find null or an empty list instead of dead widgets. The
// timer is removed for the same reason.
void GUIBase::destroy_callback(GtkWidget*, gpointer self)
{
    GUIBase* d = static_cast<GUIBase*>(self);
    if (d->m_record.status != UI_STATUS_OK) d->m_record.status = UI_STATUS_CANCELLED;
    d->m_finished = 1;
    if (d->m_timer) g_source_remove(d->m_timer);
    d->m_timer = 0;
    d->m_window = d->m_ok = d->m_cancel = d->m_error = nullptr;
    d->m_secrets.clear();
    if (d->m_inMain) gtk_main_quit();
}

void GUIBase::OnOk_callback(GtkWidget*, gpointer self)
{
    GUIBase* d = static_cast<GUIBase*>(self);
    if (d->m_window == nullptr || !d->InputComplete()) return;
    d->OnOk();
}

void GUIBase::OnCancle_callback(GtkWidget*, gpointer self)
{
    GUIBase* d = static_cast<GUIBase*>(self);
    if (d->m_window == nullptr || !d->Cancellable()) return;
    // Called before the destroy, while the derived dialog can still reach its widgets.
    d->OnCancelled();
    d->m_record.status = UI_STATUS_CANCELLED;
    gtk_widget_destroy(d->m_window);
}

gboolean GUIBase::Copypaste_callback(GtkWidget*, GdkEvent* event, gpointer)
{
    if (event == nullptr) return FALSE;
    // TRUE ends the handling of the event, so the entry never sees the paste key; FALSE lets
    // ordinary typing through.
    if (event->type == GDK_KEY_PRESS) return IsPasteKey(&event->key) ? TRUE : FALSE;
    // Button 3 opens the context menu (with Paste); button 2 pastes the
    // primary selection on X.
    if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS)
        return event->button.button == 3 || event->button.button == 2 ? TRUE : FALSE;
    return FALSE;
}

void GUIBase::on_entry_insert(GtkEditable* editable, gchar* text, gint length, gint*, gpointer self)
{
    GUIBase* d = static_cast<GUIBase*>(self);
    const size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    u32 maxBytes = kUiPinMax;
    bool asciiOnly = false;
    for (const Secret& s : d->m_secrets)
        if (s.entry == GTK_WIDGET(editable)) {
            maxBytes = s.maxBytes;
            asciiOnly = s.asciiOnly;
        }
    // Bytes, not characters, are counted: a three-byte UTF-8 character uses three. With maxBytes 8
    // and 6 bytes present, an insertion of 3 is refused whole, not shortened.
    const size_t have = strlen(gtk_entry_get_text(GTK_ENTRY(editable)));
    bool refused = memchr(text, ' ', n) != nullptr || have + n > maxBytes;
    for (size_t i = 0; asciiOnly && !refused && i < n; ++i)
        refused = static_cast<unsigned char>(text[i]) < 0x21 || static_cast<unsigned char>(text[i]) > 0x7E;
    // No spaces, and never more bytes than the PIN field holds.
    if (refused) g_signal_stop_emission_by_name(editable, "insert-text");
}

// Focus is asked for once the window is mapped, since the X server refuses it for a window that is
// not viewable.
gboolean GUIBase::on_map(GtkWidget*, GdkEvent*, gpointer self)
{
    GUIBase* d = static_cast<GUIBase*>(self);
    GtkWidget* first = d->FirstFocus();
    d->SetInputFoucs(first ? first : d->m_window);
    return FALSE;
}

gboolean GUIBase::on_delete(GtkWidget*, GdkEvent*, gpointer self)
{
    // A dialog the user may not cancel keeps its window.
    return static_cast<GUIBase*>(self)->Cancellable() ? FALSE : TRUE;
}
